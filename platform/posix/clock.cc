#include "platform/clock.h"

#include <chrono>

namespace platform {

namespace {

class SystemClock final : public Clock {
 public:
  std::uint64_t now_ms() const override {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
  }
};

}  // namespace

const Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

}  // namespace platform
