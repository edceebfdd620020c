/*
 * Checks how FileTime ticks convert to and from Unix milliseconds, and how run_probes starts each
 * probe on its own thread under one shared deadline. The helper report_of builds a report with one
 * session, and same compares only the parts the tests care about, so expected reports need not
 * spell out every field. The run tests check three things: reports come back in the order the
 * probes were given, the run returns once every probe has reported, and a probe that fails in any
 * way leaves a status in its slot.
 */
#include "bridge/usage/tracker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "platform/thread.h"
#include "support/fake_probe.h"

namespace tracker {
namespace {

using namespace std::chrono_literals;
using testing::FakeProbe;
using testing::Gate;
using Behaviour = FakeProbe::Behaviour;
using SteadyClock = std::chrono::steady_clock;

// Builds a report for tool with one Working session named title, marked Documented, with no status
// and no quota.
ProbeReport report_of(Tool tool, std::string title) {
  ProbeReport r;
  r.tool = tool;
  r.sessions.push_back({std::move(title), UsageState::Working, {}, {}, UsageSource::Documented});
  return r;
}

// Compares the tool, the status, whether a quota is present, the session count and the first
// session's title. Quota contents and later sessions are not compared, so a failed slot with no
// sessions matches an expected report built with empty braces.
bool same(const ProbeReport& a, const ProbeReport& b) {
  return a.tool == b.tool && a.status == b.status && a.quota.has_value() == b.quota.has_value() &&
         a.sessions.size() == b.sessions.size() && (a.sessions.empty() || a.sessions[0].title == b.sessions[0].title);
}

TEST(FileTime, MillisecondsSince1970) {
  struct Case {
    FileTime t;
    std::optional<std::uint64_t> ms;
  };
  // Ten thousand ticks make one millisecond, and the division truncates: kUnixEpoch +
  // 12,345,678,901 ticks gives 1,234,567 ms and drops 8,901 ticks. Any time before kUnixEpoch has
  // no millisecond value.
  const Case cases[] = {
      {0, std::nullopt},
      {kUnixEpoch - 1, std::nullopt},
      {kUnixEpoch, 0},
      {kUnixEpoch + 9'999, 0},
      {kUnixEpoch + 10'000, 1},
      {kUnixEpoch + 12'345'678'901, 1'234'567},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.t);
    EXPECT_EQ(filetime_to_ms(c.t), c.ms);
  }
  // The way back multiplies by ten thousand, so dropped ticks are not restored. A value too large
  // to multiply saturates at UINT64_MAX instead of wrapping.
  EXPECT_EQ(filetime_from_ms(1'234'567), kUnixEpoch + 12'345'670'000);
  EXPECT_EQ(filetime_from_ms(UINT64_MAX), UINT64_MAX);
}

TEST(RunProbes, NoProbesGiveNoReportsAtOnce) {
  const auto start = SteadyClock::now();
  // With no probes there is nothing to wait for, so the run must not spend the 10 s timeout.
  EXPECT_TRUE(run_probes(TrackerConfig{{}, 10s}).empty());
  EXPECT_LT(SteadyClock::now() - start, 1s);
}

TEST(RunProbes, ReportsInProbeOrderAndNoWaitOnceAllHaveReported) {
  platform::ManualClock clock(1'000);
  auto slow = std::make_shared<FakeProbe>(report_of(Tool::Codex, "slow"), 40ms);
  auto quick = std::make_shared<FakeProbe>(report_of(Tool::Claude, "quick"));
  auto middle = std::make_shared<FakeProbe>(report_of(Tool::Cursor, "middle"), 20ms);
  const auto start = SteadyClock::now();
  // The slow probe takes 40 ms and the middle one 20 ms, so they finish in a different order from
  // the one given. The 5 s bound shows the run did not sit out the 10 s timeout.
  auto reports = run_probes(TrackerConfig{{slow, quick, middle}, 10s}, clock);
  EXPECT_LT(SteadyClock::now() - start, 5s);
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_TRUE(same(reports[0], report_of(Tool::Codex, "slow")));
  EXPECT_TRUE(same(reports[1], report_of(Tool::Claude, "quick")));
  EXPECT_TRUE(same(reports[2], report_of(Tool::Cursor, "middle")));
  // The manual clock reads 1,000 ms, and the probe is given that reading, as a FileTime, as its
  // start.
  EXPECT_EQ(quick->start(), filetime_from_ms(1'000));
}

// A probe that is late, hangs or throws, or whose thread cannot start, leaves
// its mark; the others report, and the run is over at the deadline. The late
// probe reports only once the run has returned, so the run cannot have
// waited for it, however slowly the machine runs.
TEST(RunProbes, ProbesThatFailLeaveTheirStatusAndTheRunKeepsItsDeadline) {
  auto gate = std::make_shared<Gate>();
  std::atomic<int> starts = 0;
  // Fails the second thread start, which belongs to the second probe in the list. Every other call
  // starts a real thread after checking the thread name.
  ThreadStarter refuse_second = [&](std::string_view name, std::function<void()> body)
      -> std::expected<void, platform::IoError> {
    if (++starts == 2) return std::unexpected(platform::io_error(platform::IoKind::Other, "no thread"));
    EXPECT_EQ(name, "mirelot-tracker");
    return platform::start_thread(name, std::move(body));
  };
  auto works = std::make_shared<FakeProbe>(report_of(Tool::Claude, "works"));
  auto unstarted = std::make_shared<FakeProbe>(report_of(Tool::Codex, "unstarted"));
  auto after_run = std::make_shared<Gate>();
  // Waits on after_run, which opens only after run_probes returns, so this probe cannot report
  // inside the run.
  auto late = std::make_shared<FakeProbe>(report_of(Tool::Cursor, "late"), 0ms, Behaviour::Reports, after_run);
  auto hangs = std::make_shared<FakeProbe>(report_of(Tool::Antigravity, "hangs"), 0ms, Behaviour::Hangs, gate);
  auto throws = std::make_shared<FakeProbe>(report_of(Tool::Claude, "throws"), 0ms, Behaviour::Throws);
  const auto start = SteadyClock::now();
  auto reports =
      run_probes(TrackerConfig{{works, unstarted, late, hangs, throws}, 1s}, platform::system_clock(), refuse_second);
  const auto took = SteadyClock::now() - start;
  // The gates open only after the timing is taken; opening them lets the late and hung probe
  // threads end.
  after_run->open();
  gate->open();
  // Two probes never report in time, so the run must last the full 1 s deadline.
  EXPECT_GE(took, 1s);
  ASSERT_EQ(reports.size(), 5u);
  EXPECT_TRUE(same(reports[0], report_of(Tool::Claude, "works")));
  // The probe whose thread never started reads ReaderFailed; the late, hung and throwing probes
  // all read TimedOut.
  const ProbeReport failed[] = {{Tool::Codex, WhyMissing::ReaderFailed, {}, {}},
                                {Tool::Cursor, WhyMissing::TimedOut, {}, {}},
                                {Tool::Antigravity, WhyMissing::TimedOut, {}, {}},
                                {Tool::Claude, WhyMissing::TimedOut, {}, {}}};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(same(reports[i + 1], failed[i]));
  }
}

}  // namespace
}  // namespace tracker
