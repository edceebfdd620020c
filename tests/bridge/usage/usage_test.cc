/*
 * Tests two things: UsageMonitor, which answers snapshots at once and refreshes them on a
 * background thread, and tool_report, which turns one probe report into the usage record for a
 * tool. The monitor tests drive two manual clocks. The system clock's reading becomes each
 * published snapshot's read_at_ms, and the monotonic clock decides when the next refresh may
 * start. Threads counts the refresh threads and can refuse them. The tool_report tests cover which
 * sessions are kept and in what order, how fields are converted, and which quota windows survive.
 */
#include "bridge/usage/usage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include "platform/thread.h"
#include "support/fake_probe.h"

namespace bridge::usage {
namespace {

using namespace std::chrono_literals;
using records::Tool;
using records::UsageSource;
using records::UsageState;
using records::WhyMissing;
using tracker::FileTime;
using tracker::ProbeReport;
using tracker::ProbeSession;
using tracker::ProbeWindow;
using tracker::testing::FakeProbe;
using tracker::testing::Gate;

constexpr std::uint64_t kNowMs = 1'700'000'000'000;
// kNowMs as a FileTime; this is the T against which tool_report judges session times, and it
// converts back to kNowMs exactly.
const FileTime kT = tracker::filetime_from_ms(kNowMs);
// One second in FileTime ticks, at ten thousand ticks per millisecond, used for offsets from kT.
constexpr FileTime kSecond = 10'000'000;

// Counts the refresh threads started; can refuse the next ones.
struct Threads {
  std::atomic<int> refreshes = 0;
  std::atomic<int> refuse = 0;

  tracker::ThreadStarter starter() {
    return [this](std::string_view name, std::function<void()> body) -> std::expected<void, platform::IoError> {
      // Only threads with the refresh thread's name are counted or refused; threads with any other
      // name always start and are not counted.
      if (name == "mirelot-usage") {
        if (refuse > 0) {
          // A refused start is not counted, so refreshes counts only refresh threads that really
          // started.
          --refuse;
          return std::unexpected(platform::io_error(platform::IoKind::Other, "no thread"));
        }
        ++refreshes;
      }
      return platform::start_thread(name, std::move(body));
    };
  }
};

// Snapshots until the refresh that reads at `read_at_ms` has published (the
// monotonic clock stands still, so no further refresh starts meanwhile). A
// test waits so for its last refresh: the refresh thread uses the test's
// clocks and thread starter.
Snapshot published(const std::shared_ptr<UsageMonitor>& monitor, std::uint64_t read_at_ms) {
  // Polls every millisecond for up to 10 s. On timeout it records a failure and returns the last
  // snapshot, so the caller's expectations still run.
  const auto end = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    // Any snapshot may itself start a refresh if one is due.
    auto s = snapshot(monitor);
    if (s.read_at_ms == read_at_ms) return s;
    if (std::chrono::steady_clock::now() > end) {
      ADD_FAILURE() << "no refresh published";
      return s;
    }
    std::this_thread::sleep_for(1ms);
  }
}

TEST(UsageMonitor, EmptyProbeListAnswersAtOnceAndRefreshesAtMostEveryInterval) {
  platform::ManualClock system(kNowMs), monotonic(5'000);
  Threads threads;
  auto monitor = UsageMonitor::create(std::make_shared<tracker::TrackerConfig>(), 15s, system, monotonic,
                                      threads.starter());
  // The first snapshot answers with no rows and no read time, and starts the first refresh.
  EXPECT_EQ(snapshot(monitor), (Snapshot{{}, std::nullopt}));
  // With no probes, the refresh publishes no rows, stamped with the system clock's kNowMs.
  EXPECT_EQ(published(monitor, kNowMs), (Snapshot{{}, kNowMs}));
  EXPECT_EQ(threads.refreshes, 1);
  // The first refresh began at monotonic 5,000 ms. At 19,999 ms only 14,999 ms of the 15 s
  // interval have passed, so this snapshot starts nothing.
  monotonic.advance(14'999);
  snapshot(monitor);
  EXPECT_EQ(threads.refreshes, 1);
  // After this step exactly 15,000 ms have passed. The system clock also moves, so the new refresh
  // shows up as read_at_ms kNowMs + 15,000.
  system.advance(15'000);
  monotonic.advance(1);
  EXPECT_EQ(snapshot(monitor), (Snapshot{{}, kNowMs}));  // the answer comes before the refresh
  EXPECT_EQ(threads.refreshes, 2);
  published(monitor, kNowMs + 15'000);
}

// After a refresh in which a probe timed out, the next one waits at least
// 300 s; otherwise the interval.
TEST(UsageMonitor, TimedOutProbeDelaysTheNextRefresh) {
  // wait_ms is the monotonic time from the first refresh to the second. It is the interval when
  // the probe reported, or else the larger of the interval and 300 s: 300,000 for 15 s and 400,000
  // for 400 s.
  struct Case {
    std::chrono::milliseconds interval;
    bool hangs;
    std::uint64_t wait_ms;
  };
  const Case cases[] = {{15s, false, 15'000}, {15s, true, 300'000}, {400s, true, 400'000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wait_ms);
    platform::ManualClock system(kNowMs), monotonic(0);
    Threads threads;
    auto gate = std::make_shared<Gate>();
    // The primary window's used value of 50 is in range, so a report that arrives shows a quota.
    ProbeReport report{Tool::Codex, std::nullopt, tracker::ProbeQuota{ProbeWindow{50, {}, {}}, {}, {}, UsageSource::Documented},
                       {}};
    auto probe = std::make_shared<FakeProbe>(report, 0ms, c.hangs ? FakeProbe::Behaviour::Hangs
                                                                  : FakeProbe::Behaviour::Reports,
                                             c.hangs ? gate : nullptr);
    // A probe that hangs is given up after 50 ms; one that reports has time
    // enough on a loaded machine, where 50 ms could pass before it runs.
    const auto probe_timeout = c.hangs ? std::chrono::milliseconds(50) : std::chrono::milliseconds(10s);
    auto config = std::make_shared<tracker::TrackerConfig>(tracker::TrackerConfig{{probe}, probe_timeout});
    auto monitor = UsageMonitor::create(config, c.interval, system, monotonic, threads.starter());
    snapshot(monitor);
    auto first = published(monitor, kNowMs);
    ASSERT_EQ(first.rows.size(), 1u);
    EXPECT_EQ(first.rows[0].tool, Tool::Codex);
    if (c.hangs) {
      // A hung probe leaves the Codex row with no quota and TimedOut as the reason.
      EXPECT_EQ(first.rows[0].quota, std::nullopt);
      EXPECT_EQ(first.rows[0].why_missing, WhyMissing::TimedOut);
    } else {
      EXPECT_TRUE(first.rows[0].quota);
    }
    // Moving the system clock 1 ms lets the second refresh be recognized by its read_at_ms of
    // kNowMs + 1.
    system.advance(1);
    // One millisecond short of the wait, no refresh starts; the last millisecond starts the second
    // one.
    monotonic.advance(c.wait_ms - 1);
    snapshot(monitor);
    EXPECT_EQ(threads.refreshes, 1);
    monotonic.advance(1);
    snapshot(monitor);
    EXPECT_EQ(threads.refreshes, 2);
    // Opening the gate frees any hung probe threads. Waiting for the second refresh keeps this
    // iteration's clocks and starter alive until that refresh has published.
    gate->open();
    published(monitor, kNowMs + 1);
  }
}

TEST(UsageMonitor, RefreshThreadThatCannotStartIsTriedAgainByTheNextSnapshot) {
  platform::ManualClock system(kNowMs), monotonic(0);
  Threads threads;
  // The first start of a refresh thread is refused.
  threads.refuse = 1;
  auto monitor = UsageMonitor::create(std::make_shared<tracker::TrackerConfig>(), 15s, system, monotonic,
                                      threads.starter());
  EXPECT_EQ(snapshot(monitor), (Snapshot{{}, std::nullopt}));
  // The refused start counts as no refresh. The monotonic clock never moves, so the refresh
  // published below can only come from a later snapshot trying again.
  EXPECT_EQ(threads.refreshes, 0);
  EXPECT_EQ(published(monitor, kNowMs), (Snapshot{{}, kNowMs}));
  EXPECT_EQ(threads.refreshes, 1);
}

// A session with no token counts and an Undocumented source; last is the FileTime that the
// one-hour check and the time conversion use.
ProbeSession session(std::string title, std::optional<UsageState> state, std::optional<FileTime> last = std::nullopt) {
  return {std::move(title), state, last, std::nullopt, UsageSource::Undocumented};
}

std::vector<std::string> titles(const records::ToolUsage& usage) {
  std::vector<std::string> out;
  for (const auto& s : usage.sessions) out.push_back(s.title);
  return out;
}

TEST(ToolReport, IdleSessionsOnlyWhenActiveWithinAnHourBeforeT) {
  ProbeReport report;
  report.sessions = {
      session("idle 3600", UsageState::Idle, kT - 3'600 * kSecond),
      session("idle 3601", UsageState::Idle, kT - 3'601 * kSecond),
      session("idle never", UsageState::Idle),
      session("idle later", UsageState::Idle, kT + kSecond),
      session("working long ago", UsageState::Working, kT - 90'000 * kSecond),
      session("no state", std::nullopt),
  };
  // Sessions that are not Idle are kept at any age. An Idle session is kept only if its time is at
  // most 3,600 s before T, boundary included, or after T, so "idle 3601" and "idle never" drop
  // out. Non-idle sessions come first, in their given order.
  EXPECT_EQ(titles(tool_report(report, kT)),
            (std::vector<std::string>{"working long ago", "no state", "idle 3600", "idle later"}));
}

TEST(ToolReport, AtMostTwelveSessionsThoseNeedingThePersonFirst) {
  ProbeReport report;
  const std::optional<UsageState> states[] = {UsageState::Idle, std::nullopt, UsageState::Working,
                                              UsageState::NeedsPerson};
  // Twenty sessions cycle through Idle, no state, Working and NeedsPerson, five of each.
  for (int i = 0; i < 20; ++i) {
    report.sessions.push_back(session(std::to_string(i), states[i % 4], kT));
  }
  // Sessions are ordered NeedsPerson, Working, no state, Idle, keeping list order within each
  // state. The cap of 12 takes all five NeedsPerson, all five Working and the first two with no
  // state, which leaves no room for Idle.
  EXPECT_EQ(titles(tool_report(report, kT)),
            (std::vector<std::string>{"3", "7", "11", "15", "19", "2", "6", "10", "14", "18", "1", "5"}));
}

TEST(ToolReport, SessionFieldsAreConverted) {
  ProbeReport report;
  report.tool = Tool::Cursor;
  report.sessions = {
      {"a\u200Bb/c", UsageState::Working, kT, tracker::ProbeTokens{10, 2}, UsageSource::Documented},
      {"old", UsageState::Working, tracker::kUnixEpoch - 1, std::nullopt, UsageSource::Unknown},
  };
  auto usage = tool_report(report, kT);
  ASSERT_EQ(usage.sessions.size(), 2u);
  EXPECT_EQ(usage.tool, Tool::Cursor);
  EXPECT_EQ(usage.sessions[0],
            (records::UsageSession{"ab_c", UsageState::Working, kNowMs, 10, 2, UsageSource::Documented}));
  // A time one tick before 1970 converts to none, not to a wrapped value.
  EXPECT_EQ(usage.sessions[1], (records::UsageSession{"old", UsageState::Working, std::nullopt, std::nullopt,
                                                      std::nullopt, UsageSource::Unknown}));
}

TEST(ToolReport, QuotaKeepsOnlyValidWindows) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Each window carries 300 and a time 60 s after T, which converts to kNowMs + 60,000.
  const auto window = [](double used) { return ProbeWindow{used, 300, kT + 60 * kSecond}; };
  const auto out = [](double used) { return records::UsageWindow{used, 300, kNowMs + 60'000}; };
  struct Case {
    const char* what;
    std::optional<tracker::ProbeQuota> quota;
    std::optional<WhyMissing> status;
    std::optional<records::UsageQuota> expected;
    std::optional<WhyMissing> why_missing;
  };
  const auto q = [](std::optional<ProbeWindow> p, std::optional<ProbeWindow> s) {
    return tracker::ProbeQuota{p, s, kT, UsageSource::CheckedOnRealComputer};
  };
  const auto u = [](std::optional<records::UsageWindow> p, std::optional<records::UsageWindow> s) {
    return records::UsageQuota{p, s, kNowMs, UsageSource::CheckedOnRealComputer};
  };
  // A window survives only if used is between 0 and 100 inclusive and is not NaN. If any window
  // survives, the quota is kept with no missing reason, even when the probe gave a status.
  // Otherwise the quota is none and the reason is the probe's status, or NoCurrentReading when
  // there is none.
  const Case cases[] = {
      {"both valid", q(window(0), window(100)), std::nullopt, u(out(0), out(100)), std::nullopt},
      {"primary over 100", q(window(101), window(40)), std::nullopt, u(std::nullopt, out(40)), std::nullopt},
      {"secondary below 0", q(window(20), window(-0.5)), std::nullopt, u(out(20), std::nullopt), std::nullopt},
      {"no primary", q(std::nullopt, window(40)), std::nullopt, u(std::nullopt, out(40)), std::nullopt},
      {"only window not a number", q(window(nan), std::nullopt), std::nullopt, std::nullopt,
       WhyMissing::NoCurrentReading},
      {"only window not a number, status", q(window(nan), std::nullopt), WhyMissing::Unreadable, std::nullopt,
       WhyMissing::Unreadable},
      {"no quota", std::nullopt, std::nullopt, std::nullopt, WhyMissing::NoCurrentReading},
      {"no quota, timed out", std::nullopt, WhyMissing::TimedOut, std::nullopt, WhyMissing::TimedOut},
      {"quota despite a status", q(window(5), std::nullopt), WhyMissing::FormatChanged, u(out(5), std::nullopt),
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto usage = tool_report(ProbeReport{Tool::Claude, c.status, c.quota, {}}, kT);
    EXPECT_EQ(usage.quota, c.expected);
    EXPECT_EQ(usage.why_missing, c.why_missing);
  }
}

TEST(ToolReport, TimesBefore1970AreNone) {
  // The window's time and the quota's own time of 5 ticks both lie before the Unix epoch, so both
  // become none, while the window and its used value of 10 stay.
  tracker::ProbeQuota quota{ProbeWindow{10, std::nullopt, tracker::kUnixEpoch - 1}, std::nullopt, 5,
                            UsageSource::Unknown};
  auto usage = tool_report(ProbeReport{Tool::Claude, std::nullopt, quota, {}}, kT);
  ASSERT_TRUE(usage.quota);
  EXPECT_EQ(usage.quota->primary, (records::UsageWindow{10, std::nullopt, std::nullopt}));
  EXPECT_EQ(usage.quota->as_of_ms, std::nullopt);
}

}  // namespace
}  // namespace bridge::usage
