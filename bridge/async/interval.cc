#include "bridge/async/interval.h"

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
  co_await timer_.async_wait(asio::use_awaitable);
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
