// Lanes: each runs its work on one thread of its own, the lanes are handed
// out in turn, and one lane held up does not hold up the others.

#include "bridge/async/lanes.h"

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <future>
#include <set>
#include <thread>

namespace bridge::async {
namespace {

using namespace std::chrono_literals;

std::thread::id thread_of(const asio::any_io_executor& executor) {
  return asio::post(executor, asio::use_future([] { return std::this_thread::get_id(); })).get();
}

TEST(Lanes, EachLaneKeepsOneThreadAndTurnsComeRound) {
  Lanes lanes(3);
  std::set<std::thread::id> threads;
  for (int i = 0; i < 3; ++i) {
    const auto executor = lanes.next();
    const auto first = thread_of(executor);
    EXPECT_EQ(thread_of(executor), first);
    threads.insert(first);
  }
  EXPECT_EQ(threads.size(), 3u);
  EXPECT_EQ(thread_of(lanes.next()), thread_of(lanes.executor(0)));
}

TEST(Lanes, AHeldLaneDoesNotHoldTheOthers) {
  Lanes lanes(2);
  std::promise<void> release;
  auto held = asio::post(lanes.executor(0), asio::use_future([gate = release.get_future()]() mutable { gate.wait(); }));
  auto other = asio::post(lanes.executor(1), asio::use_future([] {}));
  EXPECT_EQ(other.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(held.wait_for(0s), std::future_status::timeout);
  release.set_value();
  EXPECT_EQ(held.wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace bridge::async
