/*
 * Tests a bounded broadcast channel: each subscriber sees only values sent after it subscribed,
 * and one that falls more than the capacity behind first gets a Lagged count and then the newest
 * values in order. The channel reports Closed once every sender copy is gone and what is kept has
 * been received. Values are read both by awaiting receive and by racing wait_ready against a timer
 * and then calling try_receive, with senders on other threads in some tests.
 */
#include "bridge/async/broadcast.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <utility>
#include <vector>

#include "support/async_runtime.h"

namespace bridge::async {
namespace {

using namespace asio::experimental::awaitable_operators;
using testing::Runtime;
using testing::sleep_for;
using namespace std::chrono_literals;

// Gives the sent value only when the item is there and holds alternative 0, the value itself;
// Lagged, Closed or no item at all give nullopt.
template <class T>
std::optional<T> value_of(const std::optional<typename BroadcastReceiver<T>::Item>& item) {
  if (!item || item->index() != 0) return std::nullopt;
  return std::get<0>(*item);
}

TEST(Broadcast, LaggingReceiverGetsTheCountThenTheNewestInOrder) {
  struct Case {
    int sent;
    std::uint64_t missed;
  };
  // With capacity 256 the number missed is sent minus 256 when that is positive: 300 sent misses
  // 44 and then yields 44 to 299, which is 256 values.
  const Case cases[] = {{255, 0}, {256, 0}, {257, 1}, {300, 44}, {1000, 744}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    std::optional<BroadcastSender<int>> sender(std::in_place, 256);
    auto receiver = sender->subscribe();
    Runtime rt;
    auto got = rt.run([&]() -> asio::awaitable<std::vector<int>> {
      for (int i = 0; i < c.sent; ++i) sender->send(i);
      // Dropping the only sender lets the loop below end on Closed once the kept values are read.
      sender.reset();
      std::vector<int> values;
      auto first = co_await receiver.receive();
      if (c.missed > 0) {
        EXPECT_EQ(std::get<Lagged>(first), Lagged{c.missed});
      } else {
        values.push_back(std::get<int>(first));
      }
      for (;;) {
        auto item = co_await receiver.receive();
        if (std::holds_alternative<Closed>(item)) break;
        values.push_back(std::get<int>(item));
      }
      co_return values;
    }());
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), std::min(c.sent, 256));
    // Value i of what was kept must be the number missed plus i, so the newest values arrive in
    // the order they were sent.
    for (std::size_t i = 0; i < got->size(); ++i) EXPECT_EQ((*got)[i], static_cast<int>(c.missed + i));
  }
}

// Coroutine lambdas must not capture: the frame outlives the lambda object.
template <class T>
asio::awaitable<void> receive_all(BroadcastReceiver<T>& receiver, std::vector<T>& out, std::atomic<int>& finished) {
  for (;;) {
    auto item = co_await receiver.receive();
    if (item.index() != 0) break;
    out.push_back(std::get<0>(item));
  }
  ++finished;
}

TEST(Broadcast, EverySubscriberGetsEveryValueOfConcurrentSendersInTheirOrder) {
  constexpr int kSenders = 4, kEach = 500, kReceivers = 3;
  // The capacity equals everything sent, so no receiver can lag and each must see all 2000 pairs.
  std::optional<BroadcastSender<std::pair<int, int>>> sender(std::in_place, kSenders * kEach);
  std::vector<BroadcastReceiver<std::pair<int, int>>> receivers;
  for (int r = 0; r < kReceivers; ++r) receivers.push_back(sender->subscribe());
  std::vector<std::vector<std::pair<int, int>>> got(kReceivers);
  std::atomic<int> finished = 0;
  Runtime rt;
  for (int r = 0; r < kReceivers; ++r) rt.spawn(receive_all(receivers[r], got[r], finished));
  std::vector<std::thread> threads;
  for (int s = 0; s < kSenders; ++s) {
    // Each thread sends through its own copy; the channel stays open until these copies and the
    // reset original are all gone, and only then does receive_all end.
    threads.emplace_back([copy = *sender, s] {
      for (int i = 0; i < kEach; ++i) copy.send({s, i});
    });
  }
  sender.reset();
  for (auto& t : threads) t.join();
  ASSERT_TRUE(testing::eventually([&] { return finished == kReceivers; }));
  for (const auto& values : got) {
    ASSERT_EQ(values.size(), static_cast<std::size_t>(kSenders * kEach));
    std::vector<int> next(kSenders, 0);
    // Sends from different threads may interleave, but each sender's numbers must arrive as 0, 1,
    // 2 and so on.
    for (auto [s, i] : values) EXPECT_EQ(i, next[s]++);
  }
}

TEST(Broadcast, SubscriberSeesOnlyLaterValuesAndNobodyListeningDropsThem) {
  BroadcastSender<int> sender(4);
  EXPECT_EQ(sender.receiver_count(), 0u);
  // Sending with nobody subscribed is allowed; value 1 is seen by no receiver.
  sender.send(1);
  auto early = sender.subscribe();
  sender.send(2);
  auto late = sender.subscribe();
  sender.send(3);
  EXPECT_EQ(sender.receiver_count(), 2u);
  EXPECT_EQ(value_of<int>(early.try_receive()), 2);
  EXPECT_EQ(value_of<int>(early.try_receive()), 3);
  EXPECT_FALSE(early.try_receive());
  EXPECT_EQ(value_of<int>(late.try_receive()), 3);
  EXPECT_FALSE(late.try_receive());
}

TEST(Broadcast, ClosesAfterTheLastSenderOnceWhatIsKeptIsReceived) {
  std::optional<BroadcastSender<int>> first(std::in_place, 4);
  auto receiver = first->subscribe();
  // The copy counts as a sender of its own, so resetting first below does not close the channel.
  std::optional<BroadcastSender<int>> second(*first);
  first->send(1);
  first.reset();
  EXPECT_EQ(value_of<int>(receiver.try_receive()), 1);
  EXPECT_FALSE(receiver.try_receive());  // a copy is still there
  second->send(2);
  second.reset();
  EXPECT_EQ(value_of<int>(receiver.try_receive()), 2);
  auto item = receiver.try_receive();
  ASSERT_TRUE(item);
  EXPECT_TRUE(std::holds_alternative<Closed>(*item));
}

// A wait raced against a timer and losing must leave the value for the next
// receive, also when both were ready at once. A sender on another thread
// keeps sending while the receiver races every wait against a short timer.
TEST(Broadcast, WaitThatLosesARaceLosesNoValue) {
  constexpr int kCount = 2000;
  std::optional<BroadcastSender<int>> sender(std::in_place, kCount);
  auto receiver = sender->subscribe();
  std::atomic<int> received = 0;
  Runtime rt;
  // Pauses now and then once the receiver has caught up, so that its waits
  // also find nothing and the timer wins.
  std::thread producer([&] {
    for (int i = 0; i < kCount; ++i) {
      if (i % 100 == 0) {
        testing::eventually([&] { return received == i; });
        std::this_thread::sleep_for(2ms);
      }
      sender->send(i);
    }
    sender.reset();
  });
  auto got = rt.run([&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> values;
    int timer_won = 0;
    // Odd rounds race a timer that has already expired, so that both sides
    // are often ready at once.
    for (int round = 0;; ++round) {
      const auto limit = std::chrono::microseconds(round % 2 == 0 ? 100 : 0);
      auto winner = co_await (receiver.wait_ready() || sleep_for(limit));
      if (winner.index() == 1) ++timer_won;
      // The value is read with try_receive whichever side won, so a value that became ready as the
      // timer won must still be there.
      auto item = receiver.try_receive();
      // Nothing ready yet: race again.
      if (!item) continue;
      if (std::holds_alternative<Closed>(*item)) break;
      values.push_back(std::get<int>(*item));
      ++received;
    }
    // The timer must really have won some rounds, so the path of a losing wait was exercised.
    EXPECT_GT(timer_won, 0);
    co_return values;
  }(), 60s);  // two thousand raced waits: seconds under Wine
  producer.join();
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) EXPECT_EQ((*got)[i], i);
}

}  // namespace
}  // namespace bridge::async
