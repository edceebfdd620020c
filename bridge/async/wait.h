#pragma once
// Waiting for a condition that another thread makes true, without taking
// anything while waiting.
//
// Every piece in bridge/async keeps its data under a std::mutex and lets a
// coroutine wait until a condition on that data holds. The waiting coroutine
// registers a signal under the mutex; whoever changes the data rings every
// registered signal, still under the mutex; each woken waiter checks the
// condition again. A wait only learns that the data is ready: the caller then
// takes the item synchronously. A wait that loses a race (the other side of
// `||`, or a cancellation) therefore leaves the item where it was, and a wait
// whose own wake-up is discarded costs nothing but that wake-up, since every
// wait checks the condition before it suspends.
//
// Wake-ups are posted to the waiter's executor, never run inline, so a
// notifier may hold its own locks while it rings.

#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

namespace bridge::async::detail {

/// The wake-up of one waiting coroutine: a channel that buffers one wake, so a
/// wake rung before the coroutine suspends is kept. It is thread-safe and
/// cancellable, and Asio destroys a pending wait when the io_context goes.
/// (The bool only works around Asio 1.22's channel traits, which cannot take
/// a lone error_code.)
using Signal = asio::experimental::concurrent_channel<void(std::error_code, bool)>;

/// The signals of the coroutines waiting on one piece's data. Guarded by that
/// piece's mutex: every member is called with it held.
class Waiters {
 public:
  void add(Signal& signal) { signals_.push_back(&signal); }

  void remove(Signal& signal) {
    for (auto& s : signals_) {
      if (s == &signal) {
        s = signals_.back();
        signals_.pop_back();
        return;
      }
    }
  }

  /// Wakes every registered waiter; each one checks its condition again.
  void wake_all() {
    for (Signal* s : signals_) s->try_send(std::error_code{}, true);
  }

  bool empty() const { return signals_.empty(); }

 private:
  std::vector<Signal*> signals_;
};

/// Suspends the calling coroutine until `ready()` holds; `ready` is called
/// with `mutex` held. Takes nothing. Cancellation (terminal, partial or total)
/// ends the wait with an exception (asio::system_error) and leaves no trace.
template <class Ready>
asio::awaitable<void> wait_until(std::mutex& mutex, Waiters& waiters, Ready ready) {
  {
    std::lock_guard lock(mutex);
    if (ready()) co_return;
  }
  Signal signal(co_await asio::this_coro::executor, 1);
  // Unregisters the signal before it is destroyed, however the wait ends.
  struct Registration {
    std::mutex& mutex;
    Waiters& waiters;
    Signal& signal;
    ~Registration() {
      std::lock_guard lock(mutex);
      waiters.remove(signal);
    }
  } registration{mutex, waiters, signal};
  {
    std::lock_guard lock(mutex);
    if (ready()) co_return;
    waiters.add(signal);
  }
  for (;;) {
    co_await signal.async_receive(asio::use_awaitable);
    std::lock_guard lock(mutex);
    if (ready()) co_return;
  }
}

/// The counted share of a sending handle in a state with `mutex`, `waiters`
/// and a `senders` count (which starts at one for the first handle). Copies
/// count; when the last one goes the waiters are woken, so that receivers
/// learn that nothing more will come.
template <class State>
class SenderShare {
 public:
  explicit SenderShare(std::shared_ptr<State> state) : state_(std::move(state)) {}
  SenderShare(const SenderShare& other) : state_(other.state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  SenderShare(SenderShare&& other) noexcept = default;
  SenderShare& operator=(SenderShare other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~SenderShare() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) state_->waiters.wake_all();
  }

  State& operator*() const { return *state_; }
  State* operator->() const { return state_.get(); }
  const std::shared_ptr<State>& shared() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace bridge::async::detail
