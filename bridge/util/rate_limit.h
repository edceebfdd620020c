#pragma once
// How often a line of one kind may reach the console: at most once a
// period (a minute), so that a client retrying in a loop, or a disk that
// stays full, writes one line a minute and not one per attempt.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "platform/clock.h"

namespace bridge {

/// The kinds let through within the last period, each with when it was.
/// Every call first drops the kinds let through a whole period ago or more,
/// so the table holds no more kinds than came within one period. Safe to
/// call from several threads.
class RateLimit {
 public:
  static constexpr std::uint64_t kMinuteMs = 60'000;

  /// Reads the time from `clock`, which must outlive the limit.
  explicit RateLimit(const platform::Clock& clock, std::uint64_t period_ms = kMinuteMs);
  RateLimit(const RateLimit&) = delete;
  RateLimit& operator=(const RateLimit&) = delete;

  /// True when no line of `kind` was let through within the period: it is
  /// let through now. A kind noted at a later time than now (a clock set
  /// back) counts as a period ago.
  bool allow(const std::string& kind);

  /// The kinds the table holds.
  std::size_t size() const;

 private:
  const platform::Clock& clock_;
  const std::uint64_t period_ms_;
  mutable std::mutex mutex_;
  std::map<std::string, std::uint64_t> let_through_;
};

}  // namespace bridge
