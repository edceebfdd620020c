#pragma once
// Time in milliseconds, injectable for tests: wall-clock time since
// 1970-01-01 UTC, and a monotonic clock for periods and deadlines.

#include <atomic>
#include <cstdint>

namespace platform {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::uint64_t now_ms() const = 0;
};

/// The system's real-time clock. Never null.
const Clock& system_clock();

/// A monotonic clock, for periods and deadlines: milliseconds from an
/// arbitrary start, never going back. Never null.
const Clock& steady_clock();

/// A clock that tests set and advance by hand.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::uint64_t start_ms = 0) : now_(start_ms) {}
  std::uint64_t now_ms() const override { return now_.load(); }
  void set(std::uint64_t ms) { now_.store(ms); }
  void advance(std::uint64_t ms) { now_.fetch_add(ms); }

 private:
  std::atomic<std::uint64_t> now_;
};

}  // namespace platform
