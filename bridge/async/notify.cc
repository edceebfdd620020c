/*
 * One stored flag under a mutex: notify sets it, try_take clears it, and wait retries until its
 * own take succeeds.
 */
#include "bridge/async/notify.h"

#include <utility>

namespace bridge::async {

void Notify::notify() {
  std::lock_guard lock(mutex_);
  stored_ = true;
  waiters_.wake_all();
}

bool Notify::try_take() {
  std::lock_guard lock(mutex_);
  return std::exchange(stored_, false);
}

asio::awaitable<void> Notify::wait_ready() {
  co_await detail::wait_until(mutex_, waiters_, [this] { return stored_; });
}

asio::awaitable<void> Notify::wait() {
  for (;;) {
    co_await wait_ready();
    // Another waiter may have taken the wake-up first.
    if (try_take()) co_return;
  }
}

}  // namespace bridge::async
