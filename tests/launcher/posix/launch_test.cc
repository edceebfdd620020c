#include "launcher/posix/launch.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "support/posix/launch_fixture.h"

namespace launcher_tests {
namespace {

using launcher::run_service;

// What the stand-in window wrote, one "name=value" or "env:..." per line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    auto end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

bool has_line(const std::string& text, const std::string& line) {
  auto lines = lines_of(text);
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

using LauncherRun = LaunchFixture;

TEST_F(LauncherRun, StartsTheWindowAsItsOwnAccountWithTheNonceOffItsCommandLine) {
  helper("exit 0");
  window("sleep 5");
  EXPECT_EQ(launch("o1a0i1"), 0u);

  auto seen = await_lines("window.txt", 8);
  EXPECT_TRUE(has_line(seen, "uid=65534")) << seen;
  EXPECT_TRUE(has_line(seen, "groups=65534")) << seen;
  EXPECT_TRUE(has_line(seen, "umask=0077")) << seen;
  EXPECT_TRUE(has_line(seen, "cwd=/")) << seen;
  EXPECT_TRUE(has_line(seen, "args=--nonce-fd 3 --options o1a0i1")) << seen;
  EXPECT_TRUE(has_line(seen, std::string("nonce=") + kNonce)) << seen;
  EXPECT_TRUE(has_line(seen, "NoNewPrivs:\t1")) << seen;
  EXPECT_TRUE(has_line(seen, "CapEff:\t0000000000000000")) << seen;
  EXPECT_TRUE(has_line(seen, "CapPrm:\t0000000000000000")) << seen;
  EXPECT_TRUE(has_line(seen, "CapAmb:\t0000000000000000")) << seen;
  // Exactly PATH and the display, nothing of the launcher's own environment.
  std::vector<std::string> env;
  for (auto& line : lines_of(seen)) {
    if (line.starts_with("env:")) env.push_back(line.substr(4));
  }
  EXPECT_EQ(env, (std::vector<std::string>{std::string(launcher::kPath),
                                           "WAYLAND_DISPLAY=" + display.socket().string()}));

  // The grant ran before the window; the revoke run waits for the window.
  auto helpers = await_lines("helper.txt", 2);
  auto window_pid = lines_of(helpers).size() == 2 ? lines_of(helpers)[1].substr(std::string("--revoke 65534 ").size())
                                                  : std::string();
  EXPECT_EQ(lines_of(helpers)[0], "--grant 65534");
  EXPECT_TRUE(lines_of(helpers)[1].starts_with("--revoke 65534 ")) << helpers;
  EXPECT_NE(window_pid, "0");
}

TEST_F(LauncherRun, CodesOfEachWayALaunchEnds) {
  struct Case {
    const char* name;
    std::string on_grant;
    std::string window;  // empty: no window program
    std::uint32_t code;
    std::vector<std::string> helpers;
    // The code in words, as the service's line on standard error gives it.
    std::string words;
  };
  const Case cases[] = {
      {"window ends with 5", "exit 0", "exit 5", 400005, {"--grant 65534", "--revoke 65534 0"},
       "the approval window ended with exit code 5"},
      {"window ends with 0", "exit 0", "exit 0", 0, {"--grant 65534", "--revoke 65534 0"}, "the window was started"},
      {"window missing", "exit 0", "", 300000 + ENOENT, {"--grant 65534", "--revoke 65534 0"},
       "the approval window could not be started: " + std::string(std::strerror(ENOENT)) + " (error " +
           std::to_string(ENOENT) + ")"},
      {"grant fails", "exit 1", "exit 0", 200001, {"--grant 65534"}, "the display access grant ended with exit code 1"},
      {"grant ends with 255", "exit 255", "exit 0", 200255, {"--grant 65534"},
       "the display access grant ended with exit code 255"},
      {"grant hangs", "sleep 30", "exit 0", 100000, {"--grant 65534"},
       "the display access grant could not be run: no system error number"},
  };
  // Long enough for a helper that ends at once to be seen ending even on a
  // loaded machine; the hanging one is cut off after it.
  setup.grant_bound = std::chrono::milliseconds(2000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(out() / "helper.txt");
    std::filesystem::remove(out() / "window.txt");
    std::filesystem::remove(bin() / "mirelot-consent");
    helper(c.on_grant);
    if (!c.window.empty()) window(c.window);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(launch(), c.code);
    EXPECT_EQ(launcher::describe_result(c.code), c.words);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(lines_of(await_lines("helper.txt", c.helpers.size())), c.helpers);
    // No window after a failed grant.
    if (c.helpers.size() == 1) {
      EXPECT_FALSE(std::filesystem::exists(out() / "window.txt"));
    }
  }
}

// Where the session manager keeps a scope for the person's login session, the
// window is moved into it before it takes on its account, so the broker finds
// the window in the person's session. (A plain file stands in for the
// scope's cgroup.procs: the child writes "0", which moves itself.)
TEST_F(LauncherRun, TheWindowJoinsThePersonsLoginSession) {
  helper("exit 0");
  window("exit 0");
  auto scope = display.dir / "cgroup" / "user.slice" / ("user-" + std::to_string(kPerson) + ".slice") / "session-7.scope";
  std::filesystem::create_directories(scope);
  write_text(scope / "cgroup.procs", "");
  write_text(display.dir / "sessions" / "7",
             "UID=" + std::to_string(kPerson) + "\nTYPE=wayland\nSCOPE=session-7.scope\n");
  setup.cgroup_root = display.dir / "cgroup";
  EXPECT_EQ(launch(), 0u);
  EXPECT_EQ(read_text(scope / "cgroup.procs"), "0");
}

TEST_F(LauncherRun, FailsBeforeAnyRunWithoutItsAccountOrSession) {
  helper("exit 0");
  window("exit 0");
  std::vector<std::string> bad{"MirelotLauncher", "0", kNonce, "o0a0i0"};
  EXPECT_EQ(run_service(bad, setup), launcher::kBadArguments);

  setup.window_account = "mirelot-no-such-account";
  EXPECT_EQ(launch(), 300000u);  // no such account carries no OS code
  setup.window_account = "root";
  EXPECT_EQ(launch(), 300000u);  // never root
  setup.window_account = "nobody";
  std::filesystem::remove(display.dir / "sessions" / "7");
  EXPECT_EQ(launch(), 300000u + ENOENT);
  EXPECT_FALSE(std::filesystem::exists(out() / "helper.txt"));

  setup.own_program = "mirelot_launcher";  // no folder part
  EXPECT_EQ(launch(), launcher::kNoProgramPath);
}

#ifdef MIRELOT_LAUNCHER_PROGRAM
// The real program as the helper: the grant gives the window's account exactly
// one entry on the display's folder and socket, the window can reach the
// socket, and the revoke run takes both entries away once the window has
// ended. The window lasts until the test has read the entries: one that
// ended by a clock could be gone, its entries with it, before a loaded
// machine let the test look.
TEST_F(LauncherRun, GrantsTheDisplayForTheWindowsLifeOnly) {
  std::filesystem::copy_file(MIRELOT_LAUNCHER_PROGRAM, bin() / "mirelot_launcher");
  const auto release = out() / "release";
  // At most about 30 s, should the test stop before it releases the window.
  window("i=0; until [ -e " + release.string() + " ] || [ $i -ge 1500 ]; do sleep 0.02; i=$((i + 1)); done");
  auto folder_before = platform::display_access::read_acl(display.runtime());
  auto socket_before = platform::display_access::read_acl(display.socket());
  ASSERT_TRUE(folder_before && socket_before);

  EXPECT_EQ(launch(), 0u);
  auto seen = await_lines("window.txt", 8);
  EXPECT_TRUE(has_line(seen, "display=yes")) << seen;
  auto folder = platform::display_access::read_acl(display.runtime());
  auto socket = platform::display_access::read_acl(display.socket());
  EXPECT_EQ(folder, platform::display_access::with_user(*folder_before, kNobody, 1));
  EXPECT_EQ(socket, platform::display_access::with_user(*socket_before, kNobody, 6));

  write_text(release, "");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (platform::display_access::read_acl(display.socket()) != socket_before &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(platform::display_access::read_acl(display.runtime()), folder_before);
  EXPECT_EQ(platform::display_access::read_acl(display.socket()), socket_before);
}
#endif

}  // namespace
}  // namespace launcher_tests
