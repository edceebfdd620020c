#pragma once
// A one-shot reply channel: one value from one sender to one receiver.
//
// The sender either sends once or goes away without sending; the receiver
// then learns that nothing will come. A value sent after the receiver went is
// dropped and the sender is told. Thread-safe.

#include <asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "bridge/async/wait.h"

namespace bridge::async {

namespace detail {

template <class T>
struct OneshotState {
  std::mutex mutex;
  std::optional<T> value;
  bool sender = true;    // the sender has neither sent nor gone
  bool receiver = true;
  Waiters waiters;
};

}  // namespace detail

template <class T>
class OneshotReceiver;

/// The sending end. Move-only; sending uses it up.
template <class T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    OneshotSender dropped(std::move(*this));
    state_ = std::move(other.state_);
    return *this;
  }
  ~OneshotSender() { finish(std::nullopt); }

  /// Sends the value: true; false when the receiver is gone (the value is
  /// dropped) or this sender was used up.
  bool send(T value) { return finish(std::optional<T>(std::move(value))); }

  /// True once the receiver is gone (or this sender was used up): nothing
  /// sent now would be taken.
  bool receiver_gone() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver;
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> make_oneshot();

  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}

  bool finish(std::optional<T> value) {
    if (!state_) return false;
    auto state = std::move(state_);
    std::lock_guard lock(state->mutex);
    state->sender = false;
    state->waiters.wake_all();
    if (!value || !state->receiver) return false;
    state->value = std::move(value);
    return true;
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

/// The receiving end. Move-only.
template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    OneshotReceiver dropped(std::move(*this));
    state_ = std::move(other.state_);
    return *this;
  }
  ~OneshotReceiver() {
    if (!state_) return;
    std::optional<T> dropped;  // destroyed after the lock is released
    std::lock_guard lock(state_->mutex);
    state_->receiver = false;
    dropped.swap(state_->value);
  }

  /// The value once it was sent (it can be taken once); none before.
  std::optional<T> try_receive() {
    std::lock_guard lock(state_->mutex);
    return std::exchange(state_->value, std::nullopt);
  }

  /// True when no value is there and none will come: the sender went without
  /// sending, or the value was taken.
  bool closed() const {
    std::lock_guard lock(state_->mutex);
    return !state_->sender && !state_->value;
  }

  /// Completes once the value is there or the sender is gone. Takes nothing,
  /// so it may lose a race (an answer against a time limit) without losing
  /// the value.
  asio::awaitable<void> wait_ready() {
    auto& s = *state_;
    co_await detail::wait_until(s.mutex, s.waiters, [&] { return !s.sender; });
  }

  /// Waits for the value and takes it; none when the sender went without
  /// sending. Not for use inside `||`; race `wait_ready` instead.
  asio::awaitable<std::optional<T>> receive() {
    co_await wait_ready();
    co_return try_receive();
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> make_oneshot();

  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::OneshotState<T>> state_;
};

/// A new one-shot channel: its sender and its receiver.
template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace bridge::async
