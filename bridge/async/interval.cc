#include "bridge/async/interval.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include <cassert>

namespace bridge::async {

Interval::Interval(const asio::any_io_executor& executor, Clock::duration period)
    : timer_(executor), period_(period), next_(Clock::now()) {
  assert(period > Clock::duration::zero());
}

asio::awaitable<void> Interval::wait_ready() {
  if (Clock::now() >= next_) co_return;
  timer_.expires_at(next_);
  // A wait that loses a race is cancelled, which is no failure: the outcome
  // comes back as a value rather than as an exception thrown and caught for
  // every race lost (one per line in the MCP loop). `try_tick` tells whether
  // the tick is due; a cancelled `tick` ends at its next wait.
  auto [cancelled] = co_await timer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  (void)cancelled;
}

bool Interval::try_tick() {
  const auto now = Clock::now();
  if (now < next_) return false;
  // The next tick is a whole period after this one was taken, however late
  // it was: a tick taken late never brings the next one closer.
  next_ = now + period_;
  return true;
}

asio::awaitable<void> Interval::tick() {
  for (;;) {
    co_await wait_ready();
    if (try_tick()) co_return;
  }
}

}  // namespace bridge::async
