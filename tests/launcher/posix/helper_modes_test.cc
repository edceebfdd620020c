// The real mirelot_launcher in its helper modes, against a stand-in display.

#ifdef MIRELOT_LAUNCHER_PROGRAM

#include <gtest/gtest.h>

#include <algorithm>

#include "support/posix/display_fixture.h"
#include "platform/posix/display_access.h"
#include "platform/launch.h"
#include "platform/posix/x11_access.h"
#include "support/posix/x_server.h"
#include "platform/posix/launch.h"

namespace launcher_tests {
namespace {

namespace da = platform::display_access;
namespace pl = platform::launch;

// Each test edits the ACLs of a display owned by account 4242, not by the test's own account, so
// it needs root; SetUp skips the test otherwise.
struct LauncherHelper : ::testing::Test {
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to edit another user's display";
  }

  // Runs the program with `args` as the launcher runs its helpers: PATH, the
  // display and the window's account; gives the process.
  pl::Process start(std::vector<std::string> args) {
    // The launcher sees only these three variables: PATH, WAYLAND_DISPLAY naming the fake socket,
    // and the window account "nobody". The trailing nullopts leave the other Invocation fields
    // unset.
    pl::Invocation what{MIRELOT_LAUNCHER_PROGRAM, std::move(args),
                       {"PATH=/usr/bin:/bin", "WAYLAND_DISPLAY=" + display.socket().string(),
                        "MIRELOT_WINDOW_ACCOUNT=nobody"},
                       std::nullopt,
                       std::nullopt,
                       std::nullopt};
    auto started = pl::start(what);
    EXPECT_TRUE(started.has_value());
    return std::move(*started);
  }

  std::uint32_t run(std::vector<std::string> args) {
    auto process = start(std::move(args));
    auto code = process.wait(std::chrono::seconds(10));
    // wait gives an optional of an optional: the outer is empty if the wait itself fails, the
    // inner is empty if the process is still running at the deadline. Either way run returns 99,
    // which no test expects, so the comparison fails.
    EXPECT_TRUE(code && *code);
    return code && *code ? **code : 99;
  }

  FakeDisplay display{4242};
};

TEST_F(LauncherHelper, GrantAndRevokeNeedTheWindowsUid) {
  auto folder = da::read_acl(display.runtime());
  auto socket = da::read_acl(display.socket());
  // Only "65534", written plainly, is accepted as the window's uid. These are refused: a missing
  // uid, 0, a neighbouring id, a leading zero, a plus sign, and a Windows SID. The revoke case is
  // refused for its uid of 0, whatever its "+1" says.
  const std::vector<std::vector<std::string>> refused = {
      {"--grant"}, {"--grant", "0"}, {"--grant", "65533"}, {"--grant", "065534"}, {"--grant", "+65534"},
      {"--grant", "S-1-5-19"}, {"--revoke", "0", "+1"},
  };
  for (const auto& args : refused) {
    // The trace names the uid argument, or the mode itself when no uid is given.
    SCOPED_TRACE(args.size() > 1 ? args[1] : args[0]);
    EXPECT_EQ(run(args), 1u);
    EXPECT_EQ(da::read_acl(display.runtime()), folder);
    EXPECT_EQ(da::read_acl(display.socket()), socket);
  }

  // Arguments after the uid are ignored. The grant leaves the socket with a read-write entry (6)
  // for 65534.
  EXPECT_EQ(run({"--grant", "65534", "ignored"}), 0u);
  EXPECT_EQ(da::read_acl(display.socket()), da::with_user(*socket, 65534, 6));
  EXPECT_EQ(run({"--revoke", "65534", "-42"}), 0u);  // not a process id: revokes at once
  EXPECT_EQ(da::read_acl(display.runtime()), folder);
  EXPECT_EQ(da::read_acl(display.socket()), socket);
}

// A "+pid" after the uid makes revoke wait for that process to end before it takes the entries
// away.
TEST_F(LauncherHelper, RevokeWaitsForTheWindowFirst) {
  auto socket = da::read_acl(display.socket());
  ASSERT_EQ(run({"--grant", "65534"}), 0u);

  auto window = pl::start(pl::Invocation{"/bin/sleep", {"30"}, {}, std::nullopt, std::nullopt, std::nullopt});
  ASSERT_TRUE(window.has_value());
  auto revoke = start({"--revoke", "65534", "+" + std::to_string(window->pid())});
  // After 300 ms the wait succeeds, but with no exit code, because revoke is still blocked on the
  // sleeping window; the grant is still in place.
  auto early = revoke.wait(std::chrono::milliseconds(300));
  ASSERT_TRUE(early.has_value());
  EXPECT_FALSE(early->has_value()) << "the revoke run did not wait for the window";
  EXPECT_EQ(da::read_acl(display.socket()), da::with_user(*socket, 65534, 6));

  // Once the window is killed, revoke ends with 0 and the socket's list is back to what it was.
  ASSERT_TRUE(window->kill().has_value());
  auto done = revoke.wait(std::chrono::seconds(10));
  ASSERT_TRUE(done.has_value() && done->has_value());
  EXPECT_EQ(**done, 0u);
  EXPECT_EQ(da::read_acl(display.socket()), socket);
}

// On a display with an X server only, the access is the server's own list:
// the grant adds the window account's local-user entry, the revoke takes it
// out, and nothing else in the list changes.
TEST_F(LauncherHelper, OnAnXDisplayTheServersListHoldsTheWindowAccount) {
  testing_support::XServer x;
  if (!x.ok()) GTEST_SKIP() << "Xvfb is not installed";
  const platform::x11_access::Server server{x.display(), x.authority()};
  auto before = platform::x11_access::list_entries(server);
  ASSERT_TRUE(before.has_value()) << before.error().text();
  // Runs the launcher like start, but reaches the X server through DISPLAY and XAUTHORITY instead
  // of WAYLAND_DISPLAY.
  auto run_x = [&](std::vector<std::string> args) {
    auto process = pl::start(pl::Invocation{MIRELOT_LAUNCHER_PROGRAM,
                                           std::move(args),
                                           {"PATH=/usr/bin:/bin", "DISPLAY=" + x.display(),
                                            "XAUTHORITY=" + x.authority().string(), "MIRELOT_WINDOW_ACCOUNT=nobody"},
                                           std::nullopt,
                                           std::nullopt,
                                           std::nullopt});
    EXPECT_TRUE(process.has_value());
    auto code = process ? process->wait(std::chrono::seconds(10)) : std::nullopt;
    return code && *code ? **code : 99u;
  };

  EXPECT_EQ(run_x({"--grant", "65534"}), 0u);
  auto granted = platform::x11_access::list_entries(server);
  ASSERT_TRUE(granted.has_value());
  auto expected = *before;
  expected.push_back("localuser:nobody");
  // Both lists are sorted, so the order in which the server lists its entries does not matter.
  std::sort(expected.begin(), expected.end());
  std::sort(granted->begin(), granted->end());
  EXPECT_EQ(*granted, expected);

  EXPECT_EQ(run_x({"--revoke", "65534"}), 0u);
  // After the revoke, the list must equal the earlier one exactly, in its original order.
  EXPECT_EQ(platform::x11_access::list_entries(server), before);
}

}  // namespace
}  // namespace launcher_tests

#endif
