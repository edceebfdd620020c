#include "bridge/async/notify.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "support/async_runtime.h"

namespace bridge::async {
namespace {

using namespace asio::experimental::awaitable_operators;
using testing::eventually;
using testing::Runtime;
using testing::sleep_for;
using namespace std::chrono_literals;

TEST(Notify, StoredWakeUpIsConsumedOnce) {
  Notify notify;
  Runtime rt;
  EXPECT_FALSE(notify.try_take());
  notify.notify();
  notify.notify();
  notify.notify();
  rt.run([&]() -> asio::awaitable<void> {
    co_await notify.wait();  // the stored wake-up ends this wait at once
    auto second = co_await (notify.wait() || sleep_for(20ms));
    EXPECT_EQ(second.index(), 1u);  // three notifications stored one wake-up
  }());
  EXPECT_FALSE(notify.try_take());
}

asio::awaitable<void> wait_once(Notify& notify, std::atomic<int>& woken) {
  co_await notify.wait();
  ++woken;
}

TEST(Notify, EachWakeUpEndsExactlyOneOfSeveralWaits) {
  Notify notify;
  std::atomic<int> woken = 0;
  Runtime rt;
  for (int i = 0; i < 3; ++i) rt.spawn(wait_once(notify, woken));
  for (int expected = 1; expected <= 3; ++expected) {
    notify.notify();
    ASSERT_TRUE(eventually([&] { return woken == expected; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(woken, expected);
  }
  EXPECT_FALSE(notify.try_take());
}

asio::awaitable<void> consume_until(Notify& notify, std::atomic<int>& counter, int target, int& wakes) {
  do {
    co_await notify.wait();
    ++wakes;
  } while (counter.load() < target);
}

// Producers on four threads change a counter and notify; the consumer sleeps
// between wake-ups. A lost wake-up would leave it asleep before the last change.
TEST(Notify, NoWakeUpIsLostUnderConcurrentNotifiers) {
  constexpr int kThreads = 4, kEach = 1000;
  Notify notify;
  std::atomic<int> counter = 0;
  int wakes = 0;
  Runtime rt;
  auto consumer = rt.start(consume_until(notify, counter, kThreads * kEach, wakes));
  std::this_thread::sleep_for(5ms);  // the consumer waits before anything changes
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        ++counter;
        notify.notify();
        if (i % 100 == 0) std::this_thread::sleep_for(100us);
      }
    });
  }
  for (auto& p : producers) p.join();
  EXPECT_EQ(consumer.wait_for(10s), std::future_status::ready);
  EXPECT_GE(wakes, 1);
  EXPECT_LE(wakes, kThreads * kEach);
}

// The waits race a timer that has already expired: whichever side wins, the
// wake-up stays stored until it is taken.
TEST(Notify, WaitThatLosesARaceKeepsTheWakeUp) {
  Notify notify;
  Runtime rt;
  rt.run([&]() -> asio::awaitable<void> {
    for (int round = 0; round < 200; ++round) {
      notify.notify();
      co_await (notify.wait_ready() || sleep_for(0ms));
      EXPECT_TRUE(notify.try_take()) << round;
    }
    auto none = co_await (notify.wait_ready() || sleep_for(5ms));
    EXPECT_EQ(none.index(), 1u);
  }());
}

TEST(Notify, PendingWaitEndsWithTheRuntime) {
  auto notify = std::make_shared<Notify>();
  std::atomic<int> woken = 0;
  {
    Runtime rt;
    rt.spawn(wait_once(*notify, woken));
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(woken, 0);
  notify->notify();  // nobody is registered any more
  EXPECT_TRUE(notify->try_take());
}

}  // namespace
}  // namespace bridge::async
