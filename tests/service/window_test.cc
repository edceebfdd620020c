/*
 * Tests ensure_window, which decides whether to start the person's approval window through the
 * launcher. Each test builds a HostFixture with something waiting, sets its monotonic clock, calls
 * ensure_window and checks the launcher's recorded starts together with the person's approvals
 * state: give_up, launch_times, window, own_desktop and the session. The cases pin the timing
 * rules. A launch stays pending for 15 s inclusive, at most three launches count within a sliding
 * minute before launching gives up, and each cause of giving up is told once as a notice with a
 * matching console line.
 */
#include "service/window.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/host_fixture.h"

namespace {

using host::ensure_window;
using host::WindowState;
using testing_support::HostFixture;
using testing_support::LauncherStandIn;

class EnsureWindowTest : public ::testing::Test {
 protected:
  // Every test in this class starts with one message waiting, so there is something for a window
  // to show.
  void SetUp() override { f.add_waiting(1); }

  std::size_t starts() { return f.launcher.starts().size(); }
  // The argument is milliseconds after kStart, despite its name.
  void at(std::uint64_t seconds_ms) { f.monotonic.set(kStart + seconds_ms); }
  void launch() { ensure_window(*f.host, f.person); }
  /// The window connected and was closed with its question still on display.
  void window_closed() {
    auto approvals = f.person.approvals->lock();
    approvals->window_connected_ms = f.monotonic.now_ms();
    // Recording a connection and resetting the window to its default state lets the next call
    // launch again without waiting out the 15 s pending time.
    approvals->window = WindowState{};
  }
  bool gave_up() { return f.person.approvals->lock()->give_up; }

  static constexpr std::uint64_t kStart = 1'000'000;
  HostFixture f;
};

// The boundary is inclusive: a launch exactly 15 000 ms old still blocks a new one, and one 15 001
// ms old does not.
TEST_F(EnsureWindowTest, APendingLaunchBlocksForFifteenSecondsExactly) {
  at(0);
  launch();
  ASSERT_EQ(starts(), 1u);
  at(15'000);
  launch();
  EXPECT_EQ(starts(), 1u) << "a launch 15 s old is still pending";
  at(15'001);
  launch();
  EXPECT_EQ(starts(), 2u) << "a launch older than 15 s counts as lost";
}

TEST_F(EnsureWindowTest, ThreeLaunchesWithinAMinuteGiveUpUntilTheFirstIsOld) {
  for (std::uint64_t t : {0u, 20'000u, 40'000u}) {
    at(t);
    launch();
    window_closed();
  }
  ASSERT_EQ(starts(), 3u);

  // A second fixture repeats the same three launches. f goes on to give up at 50 s, while g never
  // calls ensure_window at 50 s, so it reaches 61 s without give_up set. That lets the test show
  // recovery once the 0 s launch drops out of the minute.
  HostFixture g;
  g.add_waiting(1);
  for (std::uint64_t t : {0u, 20'000u, 40'000u}) {
    g.monotonic.set(kStart + t);
    ensure_window(*g.host, g.person);
    auto approvals = g.person.approvals->lock();
    approvals->window_connected_ms = g.monotonic.now_ms();
    approvals->window = WindowState{};
  }

  at(50'000);
  launch();
  EXPECT_EQ(starts(), 3u);
  EXPECT_TRUE(gave_up());
  // Each of the three launches brought a window, so giving up here is silent.
  EXPECT_EQ(f.notice_count(), 0u) << "giving up after three launches leaves no notice";

  g.monotonic.set(kStart + 61'000);
  ensure_window(*g.host, g.person);
  EXPECT_EQ(g.launcher.starts().size(), 4u) << "the launch at 0 s no longer counts at 61 s";
  EXPECT_FALSE(g.person.approvals->lock()->give_up);
}

// Launches whose windows never connect (the launcher answered, but the
// window program is missing or cannot reach the display) end in one notice
// when the limit gives up; one window that came among them keeps it silent.
TEST_F(EnsureWindowTest, GivingUpAfterLaunchesThatBroughtNoWindowLeavesOneNotice) {
  // Sixteen seconds apart, each launch is already past its 15 s pending time and counts as lost,
  // so a new one starts each time.
  for (std::uint64_t t : {0u, 16'000u, 32'000u}) {
    at(t);
    launch();
  }
  ASSERT_EQ(starts(), 3u);
  at(48'000);
  launch();
  EXPECT_TRUE(gave_up());
  EXPECT_EQ(f.notice_count(), 1u);
  at(49'000);
  launch();
  // The call at 49 s hits the same limit again, but the cause is not news, so no second notice is
  // left.
  EXPECT_EQ(f.notice_count(), 1u);

  // Only a window of the launches still counted keeps it silent: launches at
  // 0, 70, 86 and 102 s, the limit reached at 118 s with those of 70, 86 and
  // 102 s.
  struct Case {
    std::set<std::uint64_t> connected;
    std::size_t notices;
  };
  // In the first case only the 0 s launch connected, and it has left the minute by 118 s, so the
  // notice comes. In the second case the 86 s launch connected and is still counted, so giving up
  // is silent.
  for (const Case& c : {Case{{0u}, 1u}, Case{{0u, 86'000u}, 0u}}) {
    SCOPED_TRACE(c.connected.size());
    HostFixture g;
    g.add_waiting(1);
    for (std::uint64_t t : {0u, 70'000u, 86'000u, 102'000u, 118'000u}) {
      g.monotonic.set(kStart + t);
      ensure_window(*g.host, g.person);
      if (c.connected.contains(t)) {
        auto approvals = g.person.approvals->lock();
        approvals->window_connected_ms = g.monotonic.now_ms();
        approvals->window = WindowState{};
      }
    }
    // Four launches happen, at 0, 70, 86 and 102 s; at 118 s the three counted launches reach the
    // limit.
    EXPECT_EQ(g.launcher.starts().size(), 4u);
    EXPECT_TRUE(g.person.approvals->lock()->give_up);
    EXPECT_EQ(g.notice_count(), c.notices);
  }
}

// Why no window comes is told once per cause, a notice for the control app
// with a line at the console, however often something new waits: here each
// step is a message that needs approval, which clears `give_up` and calls
// again. A window that connects, or another recorded login session, makes
// the cause news again. Launches stay as they were: at most three a minute.
TEST(EnsureWindow, WhyNoWindowComesIsToldOncePerCause) {
  struct Step {
    std::uint64_t at = 0;
    // The login session recorded before the call; none keeps it.
    std::optional<std::uint32_t> session;
    // A window connected and was closed with its question on display.
    bool window_came = false;
  };
  auto waits = [](std::uint64_t at) { return Step{at, std::nullopt, false}; };
  auto in_session = [](std::uint64_t at, std::uint32_t session) { return Step{at, session, false}; };
  auto window_came = [](std::uint64_t at) { return Step{at, std::nullopt, true}; };
  // Twenty calls a second apart fall well inside one minute.
  auto every_second = [&](int count) {
    std::vector<Step> steps;
    for (int i = 0; i < count; ++i) steps.push_back(waits(i * 1'000u));
    return steps;
  };
  using Answer = LauncherStandIn::Answer;
  const Answer ok = LauncherStandIn::ok();
  const Answer refused = LauncherStandIn::failed();
  const std::string gave_up = "mirelot_broker: gave up starting the approval window for uid 1000: ";
  const std::string failed = gave_up + "the launch failed: access denied\n";
  const std::string no_window = gave_up + "3 launches within a minute brought no window\n";
  const std::string no_session =
      "mirelot_broker: no approval window for uid 1000: it has no login session; messages that need the person's "
      "approval wait until it has one\n";

  struct Case {
    const char* name;
    std::vector<Answer> launcher;
    std::vector<Step> steps;
    std::size_t launches;
    std::vector<std::string> told;
  };
  // In the first case, the 0, 16 and 32 s launches reach the limit at 48 s. Launching resumes at
  // 70, 86 and 102 s as old launches leave the minute, and the limit is reached again at 118 s.
  // That makes six launches, but the same cause is told only once. In the "no login session"
  // cases, session 0 is treated as having no login session, and a later nonzero session makes a
  // launch possible.
  const Case cases[] = {
      {"accepted launches whose windows never connect, again a minute later",
       {},
       {waits(0), waits(16'000), waits(32'000), waits(48'000), waits(49'000), waits(70'000), waits(86'000),
        waits(102'000), waits(118'000), waits(119'000)},
       6,
       {no_window}},
      {"every launch refused, twenty messages", {refused, refused, refused}, every_second(20), 3, {failed}},
      {"a refused newest launch brought no window to speak of",
       {ok, ok, refused},
       {waits(0), waits(16'000), waits(32'000), waits(33'000), waits(48'000)},
       3,
       {failed}},
      {"a window that connects, then the same failure",
       {refused, ok, refused},
       {waits(0), waits(1'000), window_came(2'000), waits(3'000)},
       3,
       {failed, failed}},
      {"a window that connects, then launches that bring none",
       {},
       {waits(0), waits(16'000), waits(32'000), waits(48'000), window_came(49'000), waits(100'000),
        waits(116'000), waits(132'000), waits(148'000)},
       6,
       {no_window, no_window}},
      {"the same failure in another session", {refused, refused}, {waits(0), in_session(1'000, 8)}, 2,
       {failed, failed}},
      {"no login session: nothing launched, until a connection records one",
       {},
       {in_session(0, 0), waits(1'000), waits(2'000), in_session(3'000, 7)},
       1,
       {no_session}},
      {"no login session again after one",
       {},
       {in_session(0, 0), in_session(1'000, 7), in_session(20'000, 0), waits(21'000)},
       1,
       {no_session, no_session}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostFixture g;
    g.add_waiting(1);
    g.launcher.script(c.launcher);
    for (const Step& step : c.steps) {
      g.monotonic.set(1'000'000 + step.at);
      {
        auto approvals = g.person.approvals->lock();
        if (step.session) approvals->session = *step.session;
        if (step.window_came) {
          host::window_connected(*approvals, g.monotonic.now_ms());
          approvals->window = WindowState{};
        }
        // give_up is cleared before every call, as a newly waiting message would do. Only the
        // memory of causes already told keeps the notices from repeating.
        approvals->give_up = false;
      }
      ensure_window(*g.host, g.person);
    }
    EXPECT_EQ(g.launcher.starts().size(), c.launches);
    EXPECT_EQ(g.console(), c.told);
    // Each cause told produces both a console line and one notice, so the two counts must match.
    EXPECT_EQ(g.notice_count(), c.told.size());
  }
}

TEST_F(EnsureWindowTest, OwnDesktopFlagFollowsWhatWaits) {
  struct Case {
    const char* name;
    std::uint32_t policy;
    bool person_question;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {"a message only, policy off", 0, false, 0},
      {"a message only, policy on", 1, false, 1},
      {"a person question overrides the policy", 0, true, 1},
      {"assistive window and input pass through", (1u << 8) | (1u << 16), false, (1u << 8) | (1u << 16)},
      {"other policy bits are not passed on", 0xFF00'0000u | (1u << 16), false, 1u << 16},
  };
  // Bit 0 of the launch flags is the own-desktop bit. A person question forces it on, bits 8 and
  // 16 of the policy pass through, and all other policy bits are dropped. own_desktop follows the
  // bit that was sent, while always_own_desktop follows the policy's bit 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostFixture g;
    g.add_waiting(1);
    g.policy_flags = c.policy;
    if (c.person_question) g.person.approvals->lock()->questions.push_back(g.person_question("bob"));
    ensure_window(*g.host, g.person);
    auto starts = g.launcher.starts();
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].flags, c.expected);
    EXPECT_EQ(starts[0].session, HostFixture::kSession);
    auto approvals = g.person.approvals->lock();
    EXPECT_EQ(approvals->own_desktop, (c.expected & 1) != 0);
    EXPECT_EQ(approvals->always_own_desktop, (c.policy & 1) != 0);
  }
}

TEST(EnsureWindow, LaunchesNothingWhenNothingCanBeShown) {
  struct Case {
    const char* name;
    void (*prepare)(HostFixture&);
  };
  const Case cases[] = {
      {"nothing waits", [](HostFixture&) {}},
      {"only a declined pairing",
       [](HostFixture& g) {
         auto a = g.person.approvals->lock();
         a->pairings["AAAA-BBBB-CCCC-DDDD-EEEE"] = {"AAAABBBBCCCCDDDDEEEE", "s", "k", "123"};
         a->declined.insert("trust:AAAA-BBBB-CCCC-DDDD-EEEE");
       }},
      {"only a declined message",
       [](HostFixture& g) {
         g.add_waiting(1);
         g.person.approvals->lock()->declined.insert(HostFixture::id(1));
       }},
      {"the login session is not known",
       [](HostFixture& g) {
         g.add_waiting(1);
         g.person.approvals->lock()->session.reset();
       }},
      {"launching was given up",
       [](HostFixture& g) {
         g.add_waiting(1);
         g.person.approvals->lock()->give_up = true;
       }},
      {"a window is connected",
       [](HostFixture& g) {
         g.add_waiting(1);
         g.person.approvals->lock()->window = WindowState{WindowState::Connected{}};
       }},
  };
  // For every case, neither a start nor a launch time may be recorded.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostFixture g;
    c.prepare(g);
    ensure_window(*g.host, g.person);
    EXPECT_TRUE(g.launcher.starts().empty());
    EXPECT_TRUE(g.person.approvals->lock()->launch_times.empty());
  }
}

// A busy answer takes the launch back entirely: no launch time is kept, the window stays None,
// launching is not given up and no notice is left. A call one second later therefore launches
// again at once.
TEST_F(EnsureWindowTest, BusyLauncherTakesTheLaunchBack) {
  f.launcher.script({LauncherStandIn::busy()});
  at(0);
  launch();
  {
    auto a = f.person.approvals->lock();
    EXPECT_TRUE(a->launch_times.empty());
    EXPECT_TRUE(std::holds_alternative<WindowState::None>(a->window.value));
    EXPECT_FALSE(a->give_up);
  }
  EXPECT_EQ(f.notice_count(), 0u);
  at(1'000);
  launch();
  EXPECT_EQ(starts(), 2u) << "a later call launches again";
}

TEST_F(EnsureWindowTest, OtherLauncherErrorGivesUpWithOneNotice) {
  f.launcher.script({LauncherStandIn::failed()});
  launch();
  EXPECT_TRUE(gave_up());
  EXPECT_TRUE(std::holds_alternative<WindowState::None>(f.person.approvals->lock()->window.value));
  EXPECT_EQ(f.notice_count(), 1u);
  // give_up stays set after the failure, so the call at 30 s starts nothing and leaves no further
  // notice.
  at(30'000);
  launch();
  EXPECT_EQ(starts(), 1u);
  EXPECT_EQ(f.notice_count(), 1u);
}

TEST_F(EnsureWindowTest, FailedNonceGivesUpWithoutCallingTheLauncher) {
  // When no nonce can be made, launching gives up before the launcher is ever asked.
  f.random.fail();
  launch();
  EXPECT_EQ(starts(), 0u);
  EXPECT_TRUE(gave_up());
  EXPECT_EQ(f.notice_count(), 1u);
}

TEST_F(EnsureWindowTest, EachLaunchHasAFreshNonceAndReplacesTheLastOne) {
  at(0);
  launch();
  at(16'000);
  launch();
  auto s = starts();
  ASSERT_EQ(s, 2u);
  auto recorded = f.launcher.starts();
  // A nonce is 32 characters long.
  EXPECT_EQ(recorded[0].nonce.size(), 32u);
  EXPECT_NE(recorded[0].nonce, recorded[1].nonce);
  // The host's launches map is read under its mutex. It must hold only the newest nonce, mapped to
  // "1000", because the first launch's nonce was replaced.
  std::lock_guard lock(f.host->launches_mutex);
  EXPECT_EQ(f.host->launches, (std::map<std::string, std::string>{{recorded[1].nonce, "1000"}}));
}

}  // namespace
