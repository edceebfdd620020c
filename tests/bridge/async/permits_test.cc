/*
 * Tests a counting limit whose try_acquire hands out a movable Permit for each free place, refuses
 * once none is left, and takes a place back only once, by release or destruction, also when many
 * threads acquire at once.
 */
#include "bridge/async/permits.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

namespace bridge::async {
namespace {

TEST(Permits, AFullLimitTurnsTheNextOneAwayUntilAPlaceIsGivenBack) {
  for (std::size_t count : {16u, 96u, 256u}) {
    SCOPED_TRACE(count);
    Permits permits(count);
    std::vector<Permit> held;
    for (std::size_t i = 0; i < count; ++i) {
      auto p = permits.try_acquire();
      ASSERT_TRUE(p);
      held.push_back(std::move(*p));
    }
    EXPECT_FALSE(permits.try_acquire());
    held.back().release();
    held.back().release();  // a second release gives nothing more back
    EXPECT_EQ(permits.available(), 1u);
    held.pop_back();  // destroying a released permit gives nothing back either
    auto again = permits.try_acquire();
    EXPECT_TRUE(again);
    EXPECT_FALSE(permits.try_acquire());
    // Moving a permit carries its place along, so resetting the moved-from optional leaves
    // available at 0.
    Permit moved = std::move(*again);
    again.reset();  // the moved-from permit holds no place
    EXPECT_EQ(permits.available(), 0u);
    // With count 16, clearing the 15 permits still in held frees 15 places, while moved keeps the
    // last one.
    held.clear();
    EXPECT_EQ(permits.available(), count - 1);
  }
}

TEST(Permits, NeverMoreHoldersThanPlacesUnderConcurrency) {
  constexpr std::size_t kPlaces = 16;
  Permits permits(kPlaces);
  std::atomic<int> holding = 0, most = 0, refused = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        auto p = permits.try_acquire();
        if (!p) {
          ++refused;
          continue;
        }
        // holding counts threads inside this iteration, and the compare-exchange loop raises most
        // to the highest count seen; p gives its place back as it goes out of scope.
        const int now = ++holding;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        --holding;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(most, static_cast<int>(kPlaces));
  EXPECT_EQ(permits.available(), kPlaces);
}

}  // namespace
}  // namespace bridge::async
