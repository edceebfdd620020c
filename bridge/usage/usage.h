#pragma once
// The broker's own usage readings of the person's AI clients.
//
// The monitor keeps the last readings and refreshes them on demand: a
// snapshot that finds a refresh due starts one on a thread "mirelot-usage" of
// its own and answers at once with what it had, never waiting for the probes.
// After a refresh the next one is due `interval` later, or at least 300 s
// later when a probe timed out, so that a probe that hangs is not started
// again and again. At most one refresh runs per monitor. Its lock is short
// and never held together with another.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "bridge/records/usage_records.h"
#include "platform/clock.h"
#include "bridge/usage/tracker.h"

namespace bridge::usage {

/// The least wait after a refresh in which a probe timed out.
inline constexpr std::chrono::milliseconds kTimedOutWait{300'000};

/// The readings as a snapshot gives them.
struct Snapshot {
  std::vector<records::ToolUsage> rows;
  std::optional<std::uint64_t> read_at_ms;  // when the rows were made; none before the first refresh

  bool operator==(const Snapshot&) const = default;
};

class UsageMonitor {
 public:
  /// A monitor with no readings, whose first snapshot starts the first
  /// refresh. `system` gives the time of the readings, `monotonic` the
  /// refresh periods; both, like `threads`, must outlive the monitor and
  /// its refresh.
  static std::shared_ptr<UsageMonitor> create(std::shared_ptr<const tracker::TrackerConfig> tracker,
                                              std::chrono::milliseconds interval,
                                              const platform::Clock& system = platform::system_clock(),
                                              const platform::Clock& monotonic = platform::steady_clock(),
                                              tracker::ThreadStarter threads = tracker::system_threads());

  UsageMonitor(const UsageMonitor&) = delete;
  UsageMonitor& operator=(const UsageMonitor&) = delete;

 private:
  struct Token {};

 public:
  UsageMonitor(Token, std::shared_ptr<const tracker::TrackerConfig> tracker, std::chrono::milliseconds interval,
               const platform::Clock& system, const platform::Clock& monotonic, tracker::ThreadStarter threads);

 private:
  friend Snapshot snapshot(const std::shared_ptr<UsageMonitor>& monitor);
  friend void refresh(UsageMonitor& monitor);

  // Guards read_at_ms_, rows_, next_refresh_ms_ and refreshing_.
  std::mutex mutex_;
  std::optional<std::uint64_t> read_at_ms_;
  std::vector<records::ToolUsage> rows_;
  std::optional<std::uint64_t> next_refresh_ms_;  // on the monotonic clock; none: due
  bool refreshing_ = false;

  const std::shared_ptr<const tracker::TrackerConfig> tracker_;
  const std::chrono::milliseconds interval_;
  const platform::Clock& system_;
  const platform::Clock& monotonic_;
  const tracker::ThreadStarter threads_;
};

/// A copy of the current readings; starts a refresh on its own thread when
/// one is due and none runs (a thread that cannot start is tried again by a
/// later snapshot). Never waits for a refresh: the answer is the state
/// before any refresh it started.
Snapshot snapshot(const std::shared_ptr<UsageMonitor>& monitor);

/// Runs the probes without the monitor's lock, then publishes their readings
/// and when the next refresh is due. The body of the refresh thread.
void refresh(UsageMonitor& monitor);

/// One probe report as a usage reading, `t` being when the probes returned:
/// sessions that are not idle, and idle ones active at most an hour before
/// `t`, those needing the person first, at most 12; the quota only with its
/// valid windows (used 0 to 100 %), none when no window is valid; why the
/// quota is missing when it is.
records::ToolUsage tool_report(const tracker::ProbeReport& report, tracker::FileTime t);

}  // namespace bridge::usage
