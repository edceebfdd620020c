#pragma once
// The usage probe runner: runs one probe per kind of AI client, each on a
// thread of its own, under one common deadline, and gathers their reports.
//
// A probe that does not report by the deadline, or whose thread ends by an
// exception, leaves its report at `timed_out`; one whose thread cannot be
// started leaves `reader_failed`. Either way the other probes' reports come
// back. Probe threads are never waited for: one that hangs keeps its thread,
// and its late report is dropped. The run never blocks longer than the
// deadline, however the probes behave.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/records/records.h"
#include "bridge/records/usage_records.h"
#include "platform/clock.h"
#include "platform/io_error.h"

namespace tracker {

using bridge::records::Tool;
using bridge::records::UsageSource;
using bridge::records::UsageState;
using bridge::records::WhyMissing;

/// A time as the AI clients' own files give it: 100-ns units since
/// 1601-01-01 UTC.
using FileTime = std::uint64_t;

/// 1970-01-01 UTC as a FileTime.
inline constexpr FileTime kUnixEpoch = 116'444'736'000'000'000;

/// Milliseconds since 1970 as a FileTime (saturating).
FileTime filetime_from_ms(std::uint64_t ms);

/// A FileTime as milliseconds since 1970; none before 1970.
std::optional<std::uint64_t> filetime_to_ms(FileTime t);

/// How much of one limit is used, as a probe read it.
struct ProbeWindow {
  double used_percent = 0;
  std::optional<std::uint64_t> window_minutes;
  std::optional<FileTime> resets_at;
};

struct ProbeQuota {
  std::optional<ProbeWindow> primary;
  std::optional<ProbeWindow> secondary;
  std::optional<FileTime> as_of;
  UsageSource source = UsageSource::Unknown;
};

struct ProbeTokens {
  std::optional<std::uint64_t> session_tokens;
  std::optional<std::uint64_t> latest_request_tokens;
};

/// One session of the AI client as the probe found it.
struct ProbeSession {
  std::string title;
  std::optional<UsageState> state;
  std::optional<FileTime> last_activity;
  std::optional<ProbeTokens> tokens;
  UsageSource source = UsageSource::Unknown;
};

/// What one probe found.
struct ProbeReport {
  Tool tool = Tool::Claude;
  std::optional<WhyMissing> status;  // none: no problem; else why the quota reading is missing
  std::optional<ProbeQuota> quota;
  std::vector<ProbeSession> sessions;
};

/// Reads one AI client's usage. Its operations are called from the thread
/// that runs it, once per run; a probe still hanging in an earlier run may be
/// called again by a later one, so it must bear that.
class Probe {
 public:
  virtual ~Probe() = default;
  /// Which AI client this probe reads.
  virtual Tool kind() const = 0;
  /// Reads now; `start` is when the run began. Must return well within the
  /// deadline.
  virtual ProbeReport collect(FileTime start) = 0;
};

/// What a run does: the probes in order, and how long it waits for them.
struct TrackerConfig {
  std::vector<std::shared_ptr<Probe>> probes;
  std::chrono::milliseconds deadline{1000};
};

/// Starts a detached thread named `name` that runs `body`; an error when it
/// cannot (as `platform::start_thread`). `body` runs on the new thread, never
/// inside the call: callers start threads while holding their lock.
using ThreadStarter =
    std::function<std::expected<void, platform::IoError>(std::string_view name, std::function<void()> body)>;

/// The starter that makes real threads.
ThreadStarter system_threads();

/// Runs every probe of `config` on a thread "mirelot-tracker" of its own and
/// gives one report per probe, in probe order: the probe's own when it came
/// within the deadline, else {the probe's kind, `timed_out`} (`reader_failed`
/// when its thread could not start). Blocks up to the deadline; returns
/// early once every probe thread has finished. `clock` gives the start time
/// handed to the probes.
std::vector<ProbeReport> run_probes(const TrackerConfig& config, const platform::Clock& clock = platform::system_clock(),
                                    const ThreadStarter& start = system_threads());

}  // namespace tracker
