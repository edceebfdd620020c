/*
 * Tests an unbounded queue that make_queue returns as a copyable sender and a receiver. Values
 * keep each sender's order, and the receiver reports closed once every sender is gone and nothing
 * is left queued. A sender can see that the receiver is gone, after which queued values are freed
 * and further sends are refused.
 */
#include "bridge/async/queue.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "support/async_runtime.h"

namespace bridge::async {
namespace {

using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using testing::Runtime;
using testing::sleep_for;

using Item = std::pair<int, int>;  // sender, number

// Senders on four threads; the receiver races every wait against a timer
// that is often already expired. It must get every value, each sender's in
// order, and then learn that the senders are gone.
TEST(Queue, ReceiverDrainsEverythingThenLearnsTheSendersAreGone) {
  constexpr int kSenders = 4, kEach = 500;
  auto [sender, receiver] = make_queue<Item>();
  std::vector<std::thread> threads;
  for (int s = 0; s < kSenders; ++s) {
    threads.emplace_back([copy = sender, s] {
      for (int i = 0; i < kEach; ++i) {
        EXPECT_TRUE(copy.send({s, i}));
        if (i % 100 == 0) std::this_thread::sleep_for(2ms);
      }
    });
  }
  { auto dropped = std::move(sender); }
  // The original sender was dropped above, so only the copies held by the threads keep the queue
  // open.
  Runtime rt;
  auto got = rt.run([&]() -> asio::awaitable<std::vector<Item>> {
    std::vector<Item> values;
    for (int round = 0;; ++round) {
      co_await (receiver.wait_ready() || sleep_for(round % 2 == 0 ? 100us : 0us));
      // closed is consulted only when try_receive found nothing, so values still queued after the
      // last sender left are drained before the loop ends.
      if (auto value = receiver.try_receive()) {
        values.push_back(*value);
      } else if (receiver.closed()) {
        break;
      }
    }
    co_return values;
  }(), 60s);  // two thousand raced waits: seconds under Wine
  for (auto& t : threads) t.join();
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), static_cast<std::size_t>(kSenders * kEach));
  std::vector<int> next(kSenders, 0);
  for (auto [s, i] : *got) EXPECT_EQ(i, next[s]++);
}

TEST(Queue, SenderLearnsTheReceiverIsGoneAndWhatWasQueuedIsFreed) {
  auto [sender, receiver] = make_queue<std::shared_ptr<int>>();
  auto value = std::make_shared<int>(1);
  EXPECT_TRUE(sender.send(value));
  EXPECT_FALSE(sender.receiver_gone());
  // The queue holds one reference to the shared value besides the local one.
  EXPECT_EQ(value.use_count(), 2);
  { auto dropped = std::move(receiver); }
  EXPECT_TRUE(sender.receiver_gone());
  EXPECT_EQ(value.use_count(), 1);
  // Once the receiver is gone, send returns false and keeps no copy of the value, so the count
  // stays at 1.
  EXPECT_FALSE(sender.send(value));
  EXPECT_EQ(value.use_count(), 1);
}

TEST(Queue, ReceiveWaitsForAValueAndGivesNoneOnceClosed) {
  auto [sender, receiver] = make_queue<int>();
  Runtime rt;
  std::thread later([&sender] {
    std::this_thread::sleep_for(10ms);
    sender.send(7);
    auto dropped = std::move(sender);
  });
  auto got = rt.run([&]() -> asio::awaitable<std::vector<std::optional<int>>> {
    auto first = co_await receiver.receive();
    auto second = co_await receiver.receive();
    co_return std::vector{first, second};
  }());
  later.join();
  ASSERT_TRUE(got);
  // receive gives the sent 7, then nullopt once the only sender is gone and nothing is left
  // queued.
  EXPECT_EQ(*got, (std::vector<std::optional<int>>{7, std::nullopt}));
}

}  // namespace
}  // namespace bridge::async
