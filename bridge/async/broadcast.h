#pragma once
// A broadcast channel of fixed capacity: every subscriber receives its own
// copy of every value sent after it subscribed, in the order of sending.
//
// The channel keeps the last `capacity` values. Sending never waits and never
// fails: with no subscriber the value is dropped. A subscriber that falls more
// than `capacity` values behind loses the oldest it has not received; its next
// receive reports how many it lost (`Lagged`) and receiving goes on with the
// oldest value still kept. A slow subscriber delays nobody else. When the last
// sending handle goes, subscribers receive what is still kept for them and
// then `Closed`.
//
// Handles are thread-safe: any task may send through a copy of the sender. A
// receiver belongs to one task at a time.

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "bridge/async/wait.h"

namespace bridge::async {

/// The subscriber fell behind: `missed` values were lost before the next one.
struct Lagged {
  std::uint64_t missed = 0;
  bool operator==(const Lagged&) const = default;
};

/// Every sender is gone and nothing is left to receive.
struct Closed {
  bool operator==(const Closed&) const = default;
};

namespace detail {

template <class T>
struct BroadcastState {
  explicit BroadcastState(std::size_t cap) : capacity(cap < 1 ? 1 : cap) {}

  std::mutex mutex;
  const std::size_t capacity;
  std::deque<T> kept;          // the last values sent; kept.back() has number next - 1
  std::uint64_t next = 0;      // the number the next value sent will have
  std::size_t senders = 1;
  std::size_t receivers = 0;
  Waiters waiters;

  std::uint64_t oldest() const { return next - kept.size(); }
};

}  // namespace detail

template <class T>
class BroadcastReceiver;

/// A sending handle. Copies share one channel; the channel closes when the
/// last copy is destroyed.
template <class T>
class BroadcastSender {
 public:
  explicit BroadcastSender(std::size_t capacity)
      : state_(std::make_shared<detail::BroadcastState<T>>(capacity)) {}

  /// Hands `value` to every current subscriber; drops it when there is none.
  void send(T value) const {
    std::lock_guard lock(state_->mutex);
    if (state_->receivers == 0) return;
    state_->kept.push_back(std::move(value));
    if (state_->kept.size() > state_->capacity) state_->kept.pop_front();
    ++state_->next;
    state_->waiters.wake_all();
  }

  /// A new subscriber that receives the values sent from now on.
  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(state_.shared()); }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

 private:
  detail::SenderShare<detail::BroadcastState<T>> state_;
};

/// One subscription. Move-only.
template <class T>
class BroadcastReceiver {
 public:
  using Item = std::variant<T, Lagged, Closed>;

  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : state_(std::move(other.state_)), position_(other.position_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    BroadcastReceiver dropped(std::move(*this));
    state_ = std::move(other.state_);
    position_ = other.position_;
    return *this;
  }
  ~BroadcastReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (--state_->receivers == 0) state_->kept.clear();
  }

  /// The next item without waiting: a copy of the next value, `Lagged` when
  /// values were lost (the position then moves to the oldest value kept),
  /// `Closed` when every sender is gone and nothing is left; none when
  /// nothing has come yet.
  std::optional<Item> try_receive() {
    std::lock_guard lock(state_->mutex);
    auto& s = *state_;
    if (position_ < s.oldest()) {
      Lagged lagged{s.oldest() - position_};
      position_ = s.oldest();
      return Item(lagged);
    }
    if (position_ < s.next) {
      return Item(std::in_place_index<0>, s.kept[position_++ - s.oldest()]);
    }
    if (s.senders == 0) return Item(Closed{});
    return std::nullopt;
  }

  /// Completes once `try_receive` would give an item. Takes nothing, so it
  /// may lose a race without losing an item.
  asio::awaitable<void> wait_ready() {
    auto& s = *state_;
    co_await detail::wait_until(s.mutex, s.waiters, [&] { return position_ < s.next || s.senders == 0; });
  }

  /// Waits for the next item and takes it. Not for use inside `||`: a result
  /// discarded there would be lost; race `wait_ready` instead.
  asio::awaitable<Item> receive() {
    for (;;) {
      co_await wait_ready();
      if (auto item = try_receive()) co_return std::move(*item);
    }
  }

 private:
  friend class BroadcastSender<T>;

  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    position_ = state_->next;
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t position_ = 0;  // the number of the next value this subscriber takes
};

}  // namespace bridge::async
