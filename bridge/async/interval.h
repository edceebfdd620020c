#pragma once
// An interval timer whose late ticks are delayed, not bunched.
//
// The first tick is due at once; each later one a whole period after the
// previous one was taken. A task that was busy gets one late tick, and the
// next one a period after it: never a burst of catch-up ticks, nor two ticks
// closer together than one period.
//
// Belongs to one task: it is not thread-safe.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>

namespace bridge::async {

class Interval {
 public:
  using Clock = std::chrono::steady_clock;

  /// `period` must be greater than zero.
  Interval(const asio::any_io_executor& executor, Clock::duration period);

  /// Completes once a tick is due, or, without an exception, when the wait
  /// is cancelled. Takes nothing, so it may lose a race without losing the
  /// tick; `try_tick` then takes it.
  asio::awaitable<void> wait_ready();

  /// Takes the due tick: true, and the next one is due a period from now;
  /// false when no tick is due yet.
  bool try_tick();

  /// Waits for the next tick and takes it. Not for use inside `||`; race
  /// `wait_ready` instead. Cancelled, it ends with an exception.
  asio::awaitable<void> tick();

  /// When the next tick is due.
  Clock::time_point next_due() const { return next_; }

 private:
  asio::steady_timer timer_;
  Clock::duration period_;
  Clock::time_point next_;
};

}  // namespace bridge::async
