#pragma once
// A handle of the operating system (a descriptor on Linux, a HANDLE on
// Windows) that one object owns and closes when it goes. Handles cross the
// platform interface only in this form, so no caller sees which kind it is.

#include <utility>

// NativeHandle and kNoHandle, as the system being built has them.
#include "platform/native_handle.h"

namespace platform {

/// Closes `handle`: 0 when it closed, else -1 with the system's error left
/// for the caller to read (errno on Linux).
int close_handle(NativeHandle handle);

class OwnedHandle {
 public:
  OwnedHandle() = default;
  explicit OwnedHandle(NativeHandle handle) : handle_(handle) {}
  OwnedHandle(OwnedHandle&& other) noexcept : handle_(std::exchange(other.handle_, kNoHandle)) {}
  OwnedHandle& operator=(OwnedHandle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, kNoHandle);
    }
    return *this;
  }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() { reset(); }

  NativeHandle get() const { return handle_; }
  bool valid() const { return handle_ != kNoHandle; }
  /// Gives the handle up to the caller, who closes it.
  NativeHandle release() { return std::exchange(handle_, kNoHandle); }
  void reset() {
    if (valid()) close_handle(std::exchange(handle_, kNoHandle));
  }
  /// Closes now and reports the result as `close_handle` does; the handle is
  /// gone either way.
  int close() { return close_handle(std::exchange(handle_, kNoHandle)); }

 private:
  NativeHandle handle_ = kNoHandle;
};

}  // namespace platform
