#pragma once
// What a listening endpoint leaves behind it that must go when the endpoint
// does: on Linux the socket file. Removed at `remove` or when the holder
// goes, at most once; an endpoint that leaves nothing (a named pipe) holds an
// empty trace.

#include <functional>
#include <utility>

namespace platform {

class EndpointTrace {
 public:
  EndpointTrace() = default;
  explicit EndpointTrace(std::move_only_function<void()> remove) : remove_(std::move(remove)) {}
  EndpointTrace(EndpointTrace&& other) noexcept : remove_(std::exchange(other.remove_, nullptr)) {}
  EndpointTrace& operator=(EndpointTrace&& other) noexcept {
    if (this != &other) {
      remove();
      remove_ = std::exchange(other.remove_, nullptr);
    }
    return *this;
  }
  EndpointTrace(const EndpointTrace&) = delete;
  EndpointTrace& operator=(const EndpointTrace&) = delete;
  ~EndpointTrace() { remove(); }

  /// Removes the trace now; later calls do nothing.
  void remove() {
    if (auto remove = std::exchange(remove_, nullptr)) remove();
  }

 private:
  std::move_only_function<void()> remove_;
};

}  // namespace platform
