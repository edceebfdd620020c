// The clock, the random source and threads of the Windows build.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <future>

#include "platform/clock.h"
#include "platform/random.h"
#include "platform/thread.h"

namespace platform {
namespace {

TEST(WindowsClock, WallClockCountsFromTheUnixEpoch) {
  const auto expected = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  // Milliseconds since 1970 are compared with the standard system clock, within five seconds to
  // allow for the time between the reads.
  const auto now = static_cast<std::int64_t>(system_clock().now_ms());
  EXPECT_LT(std::abs(now - expected), 5000);
  const std::uint64_t a = steady_clock().now_ms();
  const std::uint64_t b = steady_clock().now_ms();
  // Two back-to-back steady reads may be equal but never decrease.
  EXPECT_LE(a, b);
}

TEST(WindowsRandom, FillsWholeBuffersWithFreshBytes) {
  std::array<std::byte, 64> a{};
  std::array<std::byte, 64> b{};
  ASSERT_TRUE(system_random().fill(a));
  ASSERT_TRUE(system_random().fill(b));
  // Two equal fills, or a fill left all zero, would show the source did not write the buffer.
  EXPECT_NE(a, b);
  EXPECT_NE(a, (std::array<std::byte, 64>{}));
  // An empty span succeeds, with nothing to fill.
  EXPECT_TRUE(system_random().fill(std::span<std::byte>()));
}

TEST(WindowsThread, RunsTheBody) {
  std::promise<int> done;
  // The long name must not stop the thread from starting; waiting on the promise shows the body
  // ran.
  ASSERT_TRUE(start_thread("mirelot-test-thread-with-a-long-name", [&] { done.set_value(7); }));
  EXPECT_EQ(done.get_future().get(), 7);
}

}  // namespace
}  // namespace platform
