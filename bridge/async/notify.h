#pragma once
// A notification that stores one wake-up.
//
// `notify` stores a wake-up unless one is stored already; many notifications
// before anyone takes them count as one. A waiter takes the stored wake-up, so
// each stored wake-up ends exactly one wait, and a wake-up given while nobody
// waits ends the next wait at once. Thread-safe; waiters are resumed on their
// own executors, never inside `notify`.

#include <asio/awaitable.hpp>

#include <mutex>

#include "bridge/async/wait.h"

namespace bridge::async {

class Notify {
 public:
  Notify() = default;
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  /// Stores one wake-up (no change when one is stored) and wakes the waiters.
  void notify();

  /// Takes the stored wake-up: true when there was one.
  bool try_take();

  /// Completes once a wake-up is stored. Takes nothing, so it may lose a race
  /// without losing the wake-up; `try_take` then takes it.
  asio::awaitable<void> wait_ready();

  /// Waits for a wake-up and takes it. Not for use inside `||`: a result
  /// discarded there would lose the wake-up; race `wait_ready` instead.
  asio::awaitable<void> wait();

 private:
  std::mutex mutex_;
  bool stored_ = false;
  detail::Waiters waiters_;
};

}  // namespace bridge::async
