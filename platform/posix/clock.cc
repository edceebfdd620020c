/*
 * Gives a process-wide wall clock and monotonic clock behind one Clock interface, each reading
 * whole milliseconds since its standard clock's epoch.
 */
#include "platform/clock.h"

#include <chrono>

namespace platform {

namespace {

// Milliseconds since the epoch of a standard clock, 0 before it.
template <class StdClock>
std::uint64_t ms_since_epoch() {
  auto since = StdClock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before its epoch gives a negative count, which becomes 0 instead of wrapping to a
  // huge unsigned value.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

class SystemClock final : public Clock {
 public:
  std::uint64_t now_ms() const override { return ms_since_epoch<std::chrono::system_clock>(); }
};

class SteadyClock final : public Clock {
 public:
  std::uint64_t now_ms() const override { return ms_since_epoch<std::chrono::steady_clock>(); }
};

}  // namespace

const Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

const Clock& steady_clock() {
  static SteadyClock clock;
  return clock;
}

}  // namespace platform
