#include "bridge/async/interval.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <exception>
#include <optional>
#include <thread>
#include <tuple>
#include <vector>

#include "bridge/async/notify.h"
#include "support/async_runtime.h"

namespace bridge::async {
namespace {

using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::Runtime;

TEST(Interval, FirstTickAtOnceThenOnePeriodApart) {
  Runtime rt;
  auto gaps = rt.run([]() -> asio::awaitable<std::vector<Clock::duration>> {
    const auto start = Clock::now();
    Interval interval(co_await asio::this_coro::executor, 30ms);
    // The first tick is there to take without waiting.
    std::vector<Clock::duration> at;
    if (!interval.try_tick()) co_return at;
    at.push_back(Clock::now() - start);
    for (int i = 1; i < 4; ++i) {
      co_await interval.tick();
      at.push_back(Clock::now() - start);
    }
    co_return at;
  }());
  ASSERT_TRUE(gaps);
  ASSERT_EQ(gaps->size(), 4u);
  for (int i = 1; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE((*gaps)[i], i * 30ms);  // never early
  }
}

// The task is busy for several periods. It gets one late tick at once, and
// the next one a whole period after that: no burst of catch-up ticks.
TEST(Interval, LateTicksAreDelayedNotBunched) {
  Runtime rt;
  auto gaps = rt.run([]() -> asio::awaitable<std::tuple<bool, bool, Clock::duration>> {
    Interval interval(co_await asio::this_coro::executor, 40ms);
    co_await interval.tick();
    std::this_thread::sleep_for(150ms);  // busy: three ticks go by
    // The late tick is there to take without waiting, and only one.
    const bool late_at_once = interval.try_tick();
    const auto start = Clock::now();
    const bool another_at_once = interval.try_tick();
    co_await interval.tick();
    co_return std::make_tuple(late_at_once, another_at_once, Clock::now() - start);
  }());
  ASSERT_TRUE(gaps);
  EXPECT_TRUE(std::get<0>(*gaps));
  EXPECT_FALSE(std::get<1>(*gaps));
  EXPECT_GE(std::get<2>(*gaps), 40ms);
}

// A tick taken late, by less than a period or by more, puts the next one a
// whole period after the moment it was taken: the next tick neither keeps the
// old schedule (and comes soon after the late one) nor comes early.
TEST(Interval, NextTickIsAWholePeriodAfterALateOne) {
  static constexpr Clock::duration period = 80ms;
  for (Clock::duration late : {period / 4, period / 2, period * 3 / 2}) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(late).count());
    Runtime rt;
    auto gaps = rt.run([](Clock::duration late) -> asio::awaitable<std::vector<Clock::duration>> {
      Interval interval(co_await asio::this_coro::executor, period);
      co_await interval.tick();
      std::this_thread::sleep_until(interval.next_due() + late);  // busy past the due time
      const auto taken = Clock::now();
      EXPECT_TRUE(interval.try_tick());
      const auto due = interval.next_due() - taken;
      co_await interval.tick();
      co_return std::vector{due, Clock::now() - taken};
    }(late));
    ASSERT_TRUE(gaps);
    EXPECT_GE((*gaps)[0], period);
    EXPECT_LT((*gaps)[0], period + period / 2);
    EXPECT_GE((*gaps)[1], period);
  }
}

// A tick that is due while a wake-up is stored: whichever wait wins the race,
// the tick is still there to take.
TEST(Interval, WaitThatLosesARaceKeepsTheTick) {
  Runtime rt;
  rt.run([]() -> asio::awaitable<void> {
    Notify wake;
    Interval interval(co_await asio::this_coro::executor, 1h);
    for (int round = 0; round < 50; ++round) {
      wake.notify();
      co_await (interval.wait_ready() || wake.wait_ready());
      EXPECT_TRUE(wake.try_take());
      if (round == 0) {
        EXPECT_TRUE(interval.try_tick());
      }
      EXPECT_FALSE(interval.try_tick());
    }
  }());
}

// A cancelled `wait_ready` (the lot of every wait that loses a race) ends
// plainly: an exception thrown and caught for each lost race costs more than
// the race. A cancelled `tick` still ends with one.
TEST(Interval, ACancelledWaitEndsPlainlyACancelledTickWithAnException) {
  const struct {
    const char* name;
    asio::awaitable<void> (Interval::*wait)();
    bool throws;
  } cases[] = {{"wait_ready", &Interval::wait_ready, false}, {"tick", &Interval::tick, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Interval interval(io.get_executor(), 1h);
    ASSERT_TRUE(interval.try_tick());  // the next tick is an hour off
    asio::cancellation_signal cancel;
    std::optional<std::exception_ptr> ended;
    asio::co_spawn(io, (interval.*c.wait)(),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) { ended = e; }));
    io.poll();
    ASSERT_FALSE(ended);
    cancel.emit(asio::cancellation_type::terminal);
    io.poll();
    ASSERT_TRUE(ended);
    EXPECT_EQ(*ended != nullptr, c.throws);
    EXPECT_FALSE(interval.try_tick());
  }
}

}  // namespace
}  // namespace bridge::async
