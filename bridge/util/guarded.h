#pragma once
// A value that is reached only with its lock held.

#include <mutex>
#include <utility>

namespace bridge {

/// A value under its own lock: `lock()` gives a guard through which the
/// value is reached, held until the guard goes (or `unlock()`). A guard
/// released by an exception leaves the lock usable.
template <class T>
class Guarded {
 public:
  class Guard {
   public:
    explicit Guard(Guarded& owner) : lock_(owner.mutex_), value_(&owner.value_) {}
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }
    void unlock() { lock_.unlock(); }

   private:
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  Guard lock() { return Guard(*this); }

 private:
  std::mutex mutex_;
  T value_;
};

}  // namespace bridge
