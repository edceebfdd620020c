// The stop signal of a service: one permit that the service manager's stop
// (a signal on Linux, a control on Windows) stores and the service takes.

#include <utility>

#include "platform/service.h"

namespace platform::service {

void StopSignal::raise() {
  std::function<void()> listener;
  {
    std::lock_guard lock(mutex_);
    stored_ = true;
    listener = listener_;
  }
  cv_.notify_one();
  if (listener) listener();
}

bool StopSignal::try_take() {
  std::lock_guard lock(mutex_);
  return std::exchange(stored_, false);
}

void StopSignal::wait() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return stored_; });
  stored_ = false;
}

bool StopSignal::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!cv_.wait_for(lock, timeout, [&] { return stored_; })) return false;
  stored_ = false;
  return true;
}

bool StopSignal::raised() const {
  std::lock_guard lock(mutex_);
  return stored_;
}

void StopSignal::set_listener(std::function<void()> listener) {
  bool call_now = false;
  {
    std::lock_guard lock(mutex_);
    listener_ = listener;
    call_now = stored_ && listener;
  }
  if (call_now) listener();
}

StopSignal& stop_signal() {
  static StopSignal signal;
  return signal;
}

}  // namespace platform::service
