/*
 * A locked flag guarded by a std::mutex; unlock clears it and wakes every waiter, and each waiter
 * checks the flag again.
 */
#include "bridge/async/mutex.h"

namespace bridge::async::detail {

bool MutexCore::try_lock() {
  std::lock_guard lock(mutex_);
  if (locked_) return false;
  locked_ = true;
  return true;
}

void MutexCore::unlock() {
  std::lock_guard lock(mutex_);
  locked_ = false;
  waiters_.wake_all();
}

asio::awaitable<void> MutexCore::wait_unlocked() {
  co_await wait_until(mutex_, waiters_, [this] { return !locked_; });
}

}  // namespace bridge::async::detail
