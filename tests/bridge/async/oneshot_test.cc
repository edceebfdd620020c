#include "bridge/async/oneshot.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include <thread>
#include <utility>

#include "support/async_runtime.h"

namespace bridge::async {
namespace {

using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using testing::Runtime;
using testing::sleep_for;

TEST(Oneshot, ValueSentFromAnotherThreadArrives) {
  auto [sender, receiver] = make_oneshot<std::string>();
  Runtime rt;
  std::thread answer([&sender] {
    std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(sender.send("yes"));
    EXPECT_FALSE(sender.send("again"));  // used up
  });
  auto got = rt.run(receiver.receive());
  answer.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "yes");
  EXPECT_TRUE(receiver.closed());
}

TEST(Oneshot, SenderGoneWithoutSendingEndsTheWaitWithNothing) {
  auto [sender, receiver] = make_oneshot<int>();
  Runtime rt;
  std::thread drop([s = std::move(sender)]() mutable {
    std::this_thread::sleep_for(5ms);
    auto dropped = std::move(s);
  });
  auto got = rt.run(receiver.receive());
  drop.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::nullopt);
  EXPECT_TRUE(receiver.closed());
}

TEST(Oneshot, SendAfterTheReceiverWentIsRefused) {
  auto [sender, receiver] = make_oneshot<int>();
  { auto dropped = std::move(receiver); }
  EXPECT_FALSE(sender.send(1));
}

// The wait for an answer races a time limit: an answer that comes after the
// limit won is still there to take, and one that comes together with it is
// not lost whichever side wins.
TEST(Oneshot, AnswerRacingATimeLimitIsNotLost) {
  for (auto limit : {1ms, 0ms}) {
    auto [sender, receiver] = make_oneshot<int>();
    Runtime rt;
    rt.run([&]() -> asio::awaitable<void> {
      if (limit == 0ms) sender.send(3);
      auto winner = co_await (receiver.wait_ready() || sleep_for(limit));
      if (limit > 0ms) {
        EXPECT_EQ(winner.index(), 1u);
        sender.send(3);
      }
      EXPECT_EQ(receiver.try_receive(), 3);
    }());
  }
}

}  // namespace
}  // namespace bridge::async
