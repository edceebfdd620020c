/*
 * Turns probe reports into the usage rows that a snapshot hands out, and drives their refresh.
 * snapshot, under the monitor's mutex, starts a refresh thread when the monotonic clock has
 * reached next_refresh_ms_ and no refresh is running, then returns the current rows. refresh runs
 * the probes without the lock and converts each report with tool_report. Under the lock it then
 * publishes the rows, their read time and the next due time, and clears refreshing_. tool_report
 * filters, orders and trims the sessions and keeps only quota windows used from 0 to 100 percent.
 */
#include "bridge/usage/usage.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "bridge/util/text.h"

namespace bridge::usage {

namespace {

using records::UsageState;
using records::WhyMissing;

// An idle session whose last activity lies within this span before t is still listed.
constexpr tracker::FileTime kIdleListedFor = 3'600ull * 10'000'000;  // one hour in 100-ns units
constexpr std::size_t kMostSessions = 12;

// A negative duration counts as zero, so it cannot wrap to a huge unsigned wait.
std::uint64_t to_ms(std::chrono::milliseconds d) { return d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count()); }

// The order of the sessions listed: those needing the person first, idle last.
int session_rank(const std::optional<UsageState>& state) {
  // A session without a state ranks between working and idle; the final return covers any value
  // outside the named cases.
  if (!state) return 2;
  switch (*state) {
    case UsageState::NeedsPerson: return 0;
    case UsageState::Working: return 1;
    case UsageState::Idle: return 3;
  }
  return 2;
}

bool listed(const tracker::ProbeSession& s, tracker::FileTime t) {
  // Every session that is not idle is listed, one with no state included; an idle one is listed
  // only when it has a last activity to judge.
  if (s.state != UsageState::Idle) return true;
  if (!s.last_activity) return false;
  // An activity later than t counts as zero ago and is listed; one 30 minutes before t gives
  // 18'000'000'000, which is within the hour.
  const tracker::FileTime before = *s.last_activity > t ? 0 : t - *s.last_activity;
  return before <= kIdleListedFor;
}

bool valid(const std::optional<tracker::ProbeWindow>& w) {
  return w && w->used_percent >= 0 && w->used_percent <= 100;  // false for not-a-number
}

records::UsageWindow usage_window(const tracker::ProbeWindow& w) {
  return {w.used_percent, w.window_minutes, w.resets_at ? tracker::filetime_to_ms(*w.resets_at) : std::nullopt};
}

std::optional<records::UsageQuota> usage_quota(const std::optional<tracker::ProbeQuota>& q) {
  if (!q) return std::nullopt;
  records::UsageQuota quota;
  // A secondary window is kept even when the primary is invalid; with neither valid the whole
  // quota is none, and tool_report then gives why_missing.
  if (valid(q->primary)) {
    quota.primary = usage_window(*q->primary);
    if (valid(q->secondary)) quota.secondary = usage_window(*q->secondary);
  } else if (valid(q->secondary)) {
    quota.secondary = usage_window(*q->secondary);
  } else {
    return std::nullopt;
  }
  // An as_of time before 1970 converts to none.
  quota.as_of_ms = q->as_of ? tracker::filetime_to_ms(*q->as_of) : std::nullopt;
  quota.source = q->source;
  return quota;
}

}  // namespace

std::shared_ptr<UsageMonitor> UsageMonitor::create(std::shared_ptr<const tracker::TrackerConfig> tracker,
                                                   std::chrono::milliseconds interval, const platform::Clock& system,
                                                   const platform::Clock& monotonic, tracker::ThreadStarter threads) {
  return std::make_shared<UsageMonitor>(Token{}, std::move(tracker), interval, system, monotonic, std::move(threads));
}

UsageMonitor::UsageMonitor(Token, std::shared_ptr<const tracker::TrackerConfig> tracker,
                           std::chrono::milliseconds interval, const platform::Clock& system,
                           const platform::Clock& monotonic, tracker::ThreadStarter threads)
    : tracker_(std::move(tracker)),
      interval_(interval),
      system_(system),
      monotonic_(monotonic),
      threads_(std::move(threads)) {}

Snapshot snapshot(const std::shared_ptr<UsageMonitor>& monitor) {
  UsageMonitor& m = *monitor;
  std::lock_guard lock(m.mutex_);
  // With no next time set yet, the first snapshot is always due.
  const bool due = !m.next_refresh_ms_ || m.monotonic_.now_ms() >= *m.next_refresh_ms_;
  if (due && !m.refreshing_) {
    // The thread holds its own shared_ptr to the monitor, so the monitor lives until the refresh
    // ends even if every caller has dropped theirs.
    auto started = m.threads_("mirelot-usage", [handle = monitor] {
      try {
        refresh(*handle);
      } catch (...) {
        // Nothing may leave the thread; the next snapshot tries again.
        std::lock_guard failed(handle->mutex_);
        handle->refreshing_ = false;
      }
    });
    // The thread cannot publish before this lock is released.
    if (started) m.refreshing_ = true;
  }
  // The rows are copied under the lock; a refresh started above can publish only after this
  // returns.
  return {m.rows_, m.read_at_ms_};
}

void refresh(UsageMonitor& m) {
  // The probes run without the lock, so snapshots keep answering while they run.
  auto reports = tracker::run_probes(*m.tracker_, m.system_, m.threads_);
  const tracker::FileTime t = tracker::filetime_from_ms(m.system_.now_ms());
  std::vector<records::ToolUsage> rows;
  rows.reserve(reports.size());
  bool timed_out = false;
  for (const auto& report : reports) {
    rows.push_back(tool_report(report, t));
    timed_out = timed_out || report.status == WhyMissing::TimedOut;
  }
  // With an interval of 60'000 ms and a timed-out probe, the wait is max(60'000, 300'000) =
  // 300'000 ms; with no timeout it is 60'000 ms.
  const std::uint64_t wait = timed_out ? std::max(to_ms(m.interval_), to_ms(kTimedOutWait)) : to_ms(m.interval_);

  std::lock_guard lock(m.mutex_);
  // The lock is declared after rows, so it is released before the swapped-out old rows are
  // destroyed.
  m.rows_.swap(rows);
  m.read_at_ms_ = tracker::filetime_to_ms(t);
  // The due time counts from publication on the monotonic clock, not from when the probes started.
  m.next_refresh_ms_ = m.monotonic_.now_ms() + wait;
  m.refreshing_ = false;
}

records::ToolUsage tool_report(const tracker::ProbeReport& report, tracker::FileTime t) {
  std::vector<const tracker::ProbeSession*> chosen;
  for (const auto& s : report.sessions) {
    if (listed(s, t)) chosen.push_back(&s);
  }
  // stable_sort keeps the probe's own order among sessions of the same rank.
  std::stable_sort(chosen.begin(), chosen.end(),
                   [](const auto* a, const auto* b) { return session_rank(a->state) < session_rank(b->state); });
  // Trimming comes after sorting, so sessions needing the person are kept ahead of idle ones.
  if (chosen.size() > kMostSessions) chosen.resize(kMostSessions);

  records::ToolUsage usage;
  usage.tool = report.tool;
  for (const auto* s : chosen) {
    records::UsageSession session;
    session.title = text::display_name(s->title);
    session.state = s->state;
    session.last_activity_ms = s->last_activity ? tracker::filetime_to_ms(*s->last_activity) : std::nullopt;
    if (s->tokens) {
      session.session_tokens = s->tokens->session_tokens;
      session.latest_request_tokens = s->tokens->latest_request_tokens;
    }
    session.source = s->source;
    usage.sessions.push_back(std::move(session));
  }
  usage.quota = usage_quota(report.quota);
  // When a quota is kept, why_missing stays unset even if the report had a status; with no usable
  // quota and no status it is NoCurrentReading.
  if (!usage.quota) usage.why_missing = report.status.value_or(WhyMissing::NoCurrentReading);
  return usage;
}

}  // namespace bridge::usage
