#pragma once
// An async mutex: a lock over a value that a task may hold across waits
// (a std::mutex may not be held across a co_await).
//
// `lock` waits without blocking a thread; the guard unlocks when it is
// destroyed, wherever that happens. Waiters are not served in arrival order:
// on unlock every waiter checks again and one of them gets the lock. A lock
// wait that is cancelled, or whose guard is discarded, leaves the mutex free.

#include <asio/awaitable.hpp>

#include <mutex>
#include <optional>
#include <utility>

#include "bridge/async/wait.h"

namespace bridge::async {

namespace detail {

/// The lock state without the value.
class MutexCore {
 public:
  bool try_lock();
  void unlock();
  /// Completes once the mutex is free (it may be taken again before the
  /// caller tries).
  asio::awaitable<void> wait_unlocked();

 private:
  std::mutex mutex_;
  bool locked_ = false;
  Waiters waiters_;
};

}  // namespace detail

template <class T>
class Mutex {
 public:
  /// Access to the value while the lock is held. Move-only.
  class Guard {
   public:
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      Guard dropped(std::move(*this));
      owner_ = std::exchange(other.owner_, nullptr);
      return *this;
    }
    ~Guard() {
      if (owner_) owner_->core_.unlock();
    }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class Mutex;
    explicit Guard(Mutex* owner) : owner_(owner) {}
    Mutex* owner_;
  };

  template <class... Args>
  explicit Mutex(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  /// The lock when it is free now; none otherwise.
  std::optional<Guard> try_lock() {
    if (!core_.try_lock()) return std::nullopt;
    return Guard(this);
  }

  /// Waits until the lock is taken.
  asio::awaitable<Guard> lock() {
    for (;;) {
      if (core_.try_lock()) co_return Guard(this);
      co_await core_.wait_unlocked();
    }
  }

 private:
  detail::MutexCore core_;
  T value_;
};

}  // namespace bridge::async
