#include "platform/clock.h"

#include <windows.h>

namespace platform {

namespace {

// FILETIME counts 100-nanosecond intervals since 1601-01-01 UTC.
constexpr std::uint64_t kUnixEpochInFileTime = 116444736000000000ULL;

class SystemClock final : public Clock {
 public:
  std::uint64_t now_ms() const override {
    FILETIME ft{};
    GetSystemTimePreciseAsFileTime(&ft);
    const std::uint64_t t = (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    return t < kUnixEpochInFileTime ? 0 : (t - kUnixEpochInFileTime) / 10000;
  }
};

// The performance counter: monotonic, and counting while the machine sleeps.
class SteadyClock final : public Clock {
 public:
  SteadyClock() {
    LARGE_INTEGER f{};
    QueryPerformanceFrequency(&f);
    frequency_ = static_cast<std::uint64_t>(f.QuadPart);
  }
  std::uint64_t now_ms() const override {
    LARGE_INTEGER c{};
    QueryPerformanceCounter(&c);
    const auto count = static_cast<std::uint64_t>(c.QuadPart);
    // Split so that count * 1000 cannot overflow.
    return count / frequency_ * 1000 + count % frequency_ * 1000 / frequency_;
  }

 private:
  std::uint64_t frequency_ = 1;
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
