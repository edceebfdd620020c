#include "bridge/async/mutex.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>

#include "support/async_runtime.h"

namespace bridge::async {
namespace {

using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using testing::eventually;
using testing::Runtime;
using testing::sleep_for;

struct Guarded {
  bool inside = false;
  int count = 0;
};

// Holds the lock across waits, as a person's start holds the map of people.
asio::awaitable<void> increment(Mutex<Guarded>& mutex, int times, std::atomic<int>& overlaps, std::atomic<int>& done) {
  for (int i = 0; i < times; ++i) {
    auto guard = co_await mutex.lock();
    if (guard->inside) ++overlaps;
    guard->inside = true;
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    ++guard->count;
    guard->inside = false;
  }
  ++done;
}

TEST(Mutex, OneHolderAtATimeAcrossThreadsAndWaits) {
  constexpr int kTasks = 40, kTimes = 25;
  Mutex<Guarded> mutex;
  std::atomic<int> overlaps = 0, done = 0;
  Runtime rt;
  for (int t = 0; t < kTasks; ++t) rt.spawn(increment(mutex, kTimes, overlaps, done));
  // A thousand hand-overs between four threads: a second or two under Wine,
  // and several times that on a loaded machine.
  ASSERT_TRUE(eventually([&] { return done == kTasks; }, 60s));
  EXPECT_EQ(overlaps, 0);
  auto guard = mutex.try_lock();
  ASSERT_TRUE(guard);
  EXPECT_EQ((*guard)->count, kTasks * kTimes);
}

// A lock wait that loses to a time limit takes nothing, and a lock won but
// discarded by the race is given back.
TEST(Mutex, LockThatLosesARaceLeavesTheMutexFree) {
  Mutex<std::map<std::string, int>> people;
  Runtime rt;
  rt.run([&]() -> asio::awaitable<void> {
    {
      auto held = people.try_lock();
      auto raced = co_await (people.lock() || sleep_for(5ms));
      EXPECT_EQ(raced.index(), 1u);
    }
    for (int round = 0; round < 50; ++round) {
      co_await (people.lock() || sleep_for(0ms));
      EXPECT_TRUE(people.try_lock()) << round;
    }
  }());
}

}  // namespace
}  // namespace bridge::async
