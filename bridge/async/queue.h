#pragma once
// An unbounded queue from any number of senders to one receiver.
//
// Values come out in the order they were sent. Sending never waits: a sender
// learns only whether the receiver is still there (a value sent after the
// receiver went is dropped). The receiver drains what is queued and then
// learns that every sender is gone. There is no capacity: a receiver that
// does not take lets the queue grow.
//
// Handles are thread-safe; the receiver belongs to one task at a time.

#include <asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "bridge/async/wait.h"

namespace bridge::async {

namespace detail {

template <class T>
struct QueueState {
  std::mutex mutex;
  std::deque<T> queued;
  std::size_t senders = 1;
  bool receiver = true;
  Waiters waiters;
};

}  // namespace detail

template <class T>
class QueueReceiver;

/// A sending handle; copies share the queue. The receiver learns that the
/// senders are gone when the last copy is destroyed.
template <class T>
class QueueSender {
 public:
  /// Queues `value`: true; false when the receiver is gone (the value is dropped).
  bool send(T value) const {
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver) return false;
    state_->queued.push_back(std::move(value));
    state_->waiters.wake_all();
    return true;
  }

  /// True once the receiver is gone.
  bool receiver_gone() const {
    std::lock_guard lock(state_->mutex);
    return !state_->receiver;
  }

 private:
  template <class U>
  friend std::pair<QueueSender<U>, QueueReceiver<U>> make_queue();

  explicit QueueSender(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}

  detail::SenderShare<detail::QueueState<T>> state_;
};

/// The receiving end. Move-only.
template <class T>
class QueueReceiver {
 public:
  QueueReceiver(QueueReceiver&& other) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&& other) noexcept {
    QueueReceiver dropped(std::move(*this));
    state_ = std::move(other.state_);
    return *this;
  }
  ~QueueReceiver() {
    if (!state_) return;
    std::deque<T> dropped;  // destroyed after the lock is released
    std::lock_guard lock(state_->mutex);
    state_->receiver = false;
    dropped.swap(state_->queued);
  }

  /// The oldest queued value, or none when the queue is empty.
  std::optional<T> try_receive() {
    std::lock_guard lock(state_->mutex);
    if (state_->queued.empty()) return std::nullopt;
    std::optional<T> value(std::move(state_->queued.front()));
    state_->queued.pop_front();
    return value;
  }

  /// True when every sender is gone and nothing is left: nothing will come.
  bool closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->senders == 0 && state_->queued.empty();
  }

  /// Completes once a value is queued or the queue is closed. Takes nothing,
  /// so it may lose a race without losing a value.
  asio::awaitable<void> wait_ready() {
    auto& s = *state_;
    co_await detail::wait_until(s.mutex, s.waiters, [&] { return !s.queued.empty() || s.senders == 0; });
  }

  /// Waits for the next value and takes it; none once the queue is closed.
  /// Not for use inside `||` (a discarded result would be lost); race
  /// `wait_ready` instead.
  asio::awaitable<std::optional<T>> receive() {
    for (;;) {
      co_await wait_ready();
      if (auto value = try_receive()) co_return value;
      if (closed()) co_return std::nullopt;
    }
  }

 private:
  template <class U>
  friend std::pair<QueueSender<U>, QueueReceiver<U>> make_queue();

  explicit QueueReceiver(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::QueueState<T>> state_;
};

/// A new queue: its first sender and its receiver.
template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue() {
  auto state = std::make_shared<detail::QueueState<T>>();
  return {QueueSender<T>(state), QueueReceiver<T>(state)};
}

}  // namespace bridge::async
