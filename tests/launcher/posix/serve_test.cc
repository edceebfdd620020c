#include "launcher/posix/serve.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>

#include "support/posix/launch_fixture.h"
#include "platform/posix/launch.h"

namespace launcher_tests {
namespace {

TEST(LauncherRequest, ReadsExactlyTheThreeMembers) {
  const std::string nonce = "00112233445566778899aabbccddeeff";
  auto args = launcher::request_args(R"({"session":12,"nonce":")" + nonce + R"(","options":"o0a1i0"})");
  ASSERT_TRUE(args.has_value());
  EXPECT_EQ(*args, (std::vector<std::string>{"MirelotLauncher", "12", nonce, "o0a1i0"}));
  EXPECT_TRUE(launcher::request_args(R"({"options":"o0a0i0","nonce":"n","session":0})").has_value());

  for (const char* bad : {
           R"({"session":12,"nonce":"n"})",
           R"({"session":12,"nonce":"n","options":"o0a0i0","extra":1})",
           R"({"session":12,"session":13,"nonce":"n","options":"o0a0i0"})",
           R"({"session":-1,"nonce":"n","options":"o0a0i0"})",
           R"({"session":"12","nonce":"n","options":"o0a0i0"})",
           R"({"session":4294967296,"nonce":"n","options":"o0a0i0"})",
           R"({"session":12,"nonce":null,"options":"o0a0i0"})",
           R"(["12","n","o0a0i0"])",
           "",
           "12 n o0a0i0",
       }) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(launcher::request_args(bad).has_value());
  }
  EXPECT_EQ(launcher::answer_line(1056), "{\"code\":1056}\n");
}

#ifdef MIRELOT_LAUNCHER_PROGRAM

constexpr uid_t kDaemon = 1;  // the broker's account in these tests

// Sends `request` to the socket at `path` as `uid` (from a child process, so
// that the test keeps its own identity) and gives what came back before the
// launcher closed the connection.
std::string ask_as(uid_t uid, const std::filesystem::path& path, const std::string& request) {
  int answer[2];
  if (::pipe(answer) != 0) return "pipe failed";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only system calls from here on: the child of a test process.
    ::close(answer[0]);
    if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(2);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(3);
    // The launcher may close before the request is in: that is not the
    // client's failure, and what it answered (nothing) is read below.
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buffer[512];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
      if (::write(answer[1], buffer, static_cast<std::size_t>(n)) != n) ::_exit(5);
    }
    ::_exit(0);
  }
  ::close(answer[1]);
  std::string got;
  char buffer[512];
  ssize_t n;
  while ((n = ::read(answer[0], buffer, sizeof buffer)) > 0) got.append(buffer, static_cast<std::size_t>(n));
  ::close(answer[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "client failed " + std::to_string(status);
  return got;
}

// The launcher service started with the stand-in display and `run()` as its
// socket's folder.
struct LauncherServiceStart : LaunchFixture {
  void SetUp() override {
    LaunchFixture::SetUp();
    if (IsSkipped()) return;
    std::filesystem::copy_file(MIRELOT_LAUNCHER_PROGRAM, bin() / "mirelot_launcher");
  }

  // The service runs under a shell that sends its standard error to
  // `errors_file()`, as root unless `account` is given, with
  // `window_account` as the window's account.
  platform::launch::Process start_service(std::optional<platform::walled::Account> account = std::nullopt,
                                          const std::string& window_account = "nobody") {
    platform::launch::Invocation what{"/bin/sh",
                                     {"-c", "exec \"$0\" 2>>\"$1\"", (bin() / "mirelot_launcher").string(),
                                      errors_file().string()},
                                     {"PATH=/usr/bin:/bin", "MIRELOT_LAUNCHER_DIR=" + run().string(),
                                      "MIRELOT_BROKER_ACCOUNT=daemon", "MIRELOT_WINDOW_ACCOUNT=" + window_account,
                                      "MIRELOT_SESSIONS_DIR=" + setup.sessions_dir.string(),
                                      "MIRELOT_USER_RUNTIME_DIR=" + setup.runtime_base.string()},
                                     account,
                                     std::nullopt,
                                     std::nullopt};
    auto started = platform::launch::start(what);
    EXPECT_TRUE(started.has_value()) << started.error().text();
    return started ? std::move(*started) : platform::launch::Process{};
  }

  std::filesystem::path errors_file() const { return display.dir / "errors.txt"; }
  std::string errors() const { return read_text(errors_file()); }

  /// Waits up to 10 s for the service to write `line` on standard error.
  bool wrote(const std::string& line) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (errors().find(line + "\n") == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  std::filesystem::path run() const { return display.dir / "run"; }
  std::filesystem::path socket() const { return run() / "launcher.sock"; }

  // Waits up to 10 s for the socket to be there.
  bool listening() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!std::filesystem::exists(socket()) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::filesystem::exists(socket());
  }
};

struct LauncherService : LauncherServiceStart {
  void SetUp() override {
    LauncherServiceStart::SetUp();
    if (IsSkipped()) return;
    service = start_service();
    ASSERT_TRUE(listening());
  }

  void TearDown() override {
    if (IsSkipped()) return;
    ::kill(static_cast<pid_t>(service.pid()), SIGTERM);
    auto code = service.wait(std::chrono::seconds(20));
    ASSERT_TRUE(code && *code);
    EXPECT_EQ(**code, 0u);
    EXPECT_FALSE(std::filesystem::exists(socket()));
  }

  std::string request(const std::string& nonce = kNonce) const {
    return R"({"session":7,"nonce":")" + nonce + R"(","options":"o0a0i1"})" + "\n";
  }

  platform::launch::Process service;
};

TEST_F(LauncherService, StartsOneLaunchAtATimeForTheBrokerOnly) {
  // The socket's folder: only root writes it, the broker's group reaches in.
  struct stat folder{};
  ASSERT_EQ(::lstat(run().c_str(), &folder), 0);
  EXPECT_TRUE(S_ISDIR(folder.st_mode));
  EXPECT_EQ(folder.st_mode & 07777, 0750u);
  EXPECT_EQ(folder.st_uid, 0u);
  EXPECT_EQ(folder.st_gid, kDaemon);
  struct stat st{};
  ASSERT_EQ(::stat(socket().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, kDaemon);

  window("sleep 5");  // outlives the 3-s watch, so the launch lasts 3 s

  // Another account (root can pass the socket's mode) is closed without an
  // answer, and nothing starts.
  EXPECT_EQ(ask_as(0, socket(), request()), "");
  EXPECT_FALSE(std::filesystem::exists(out() / "window.txt"));

  // The launch watches its window for 3 s: a second start meanwhile is
  // refused. The two requests go out together, so that the second is in
  // well within those 3 s however slowly a loaded machine starts clients.
  std::string answers[2];
  std::thread first([&] { answers[0] = ask_as(kDaemon, socket(), request()); });
  std::thread second([&] { answers[1] = ask_as(kDaemon, socket(), request()); });
  first.join();
  second.join();
  EXPECT_THAT(answers, testing::UnorderedElementsAre("{\"code\":0}\n", "{\"code\":1056}\n"));

  auto seen = await_lines("window.txt", 8);
  EXPECT_NE(seen.find("uid=65534\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("args=--nonce-fd 3 --options o0a0i1\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find(std::string("nonce=") + kNonce + "\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("display=yes\n"), std::string::npos) << seen;

  // Each refusal and the launch's end wrote their line, each naming the
  // program.
  EXPECT_TRUE(wrote("mirelot_launcher: refused a request from uid 0: only the broker's account may ask")) << errors();
  EXPECT_TRUE(wrote("mirelot_launcher: refused a launch: another launch is under way")) << errors();
  EXPECT_TRUE(wrote("mirelot_launcher: launch for session 7 ended with 0")) << errors();
  EXPECT_EQ(errors().find("mirelot_launcher: listening\n"), 0u) << errors();
}

// A launch that fails after it was taken writes its code and what it means.
TEST_F(LauncherService, WritesALineForAFailedLaunch) {
  window("exit 4");
  EXPECT_EQ(ask_as(kDaemon, socket(), request()), "{\"code\":0}\n");
  EXPECT_TRUE(wrote("launch for session 7 failed with 400004: the approval window ended with exit code 4"))
      << errors();
}

TEST_F(LauncherService, AnswersTwentyForARequestItCannotTake) {
  EXPECT_EQ(ask_as(kDaemon, socket(), request("0123")), "{\"code\":20}\n");
  EXPECT_EQ(ask_as(kDaemon, socket(), "{\"session\":7}\n"), "{\"code\":20}\n");
  EXPECT_EQ(ask_as(kDaemon, socket(), std::string(2000, 'x') + "\n"), "{\"code\":20}\n");
  // A session the login manager has no record of, and one without a display.
  auto in_session = [](int n) {
    return R"({"session":)" + std::to_string(n) + R"(,"nonce":")" + kNonce + R"(","options":"o0a0i0"})" + "\n";
  };
  EXPECT_EQ(ask_as(kDaemon, socket(), in_session(8)), "{\"code\":20}\n");
  write_text(display.dir / "sessions" / "9", "UID=" + std::to_string(kPerson) + "\nACTIVE=1\nTYPE=tty\n");
  std::filesystem::remove(display.socket());
  EXPECT_EQ(ask_as(kDaemon, socket(), in_session(9)), "{\"code\":20}\n");
  // The broker asks with session 0 for a person in no login session.
  EXPECT_EQ(ask_as(kDaemon, socket(), in_session(0)), "{\"code\":20}\n");
  EXPECT_FALSE(std::filesystem::exists(out() / "helper.txt"));

  // One line each, naming the reason, written before the answer.
  const std::string refusals[] = {
      "mirelot_launcher: refused a launch: the request's session, nonce or options are not valid\n",
      "mirelot_launcher: refused a launch: the request line cannot be read\n",
      "mirelot_launcher: refused a launch: the request line is longer than 1024 bytes\n",
      "mirelot_launcher: refused a launch: login session 8 has no record or no display: ",
      "mirelot_launcher: refused a launch: login session 9 has no record or no display: ",
      "mirelot_launcher: refused a launch: the request names no login session (session 0)\n",
  };
  const std::string text = errors();
  std::size_t at = 0;
  for (const auto& line : refusals) {
    SCOPED_TRACE(line);
    at = text.find(line, at);
    ASSERT_NE(at, std::string::npos) << text;
  }
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 7) << text;  // with "listening"
}

// A window account that does not exist is told once at the start; the
// service serves all the same, and a launch then fails at the window's start.
TEST_F(LauncherServiceStart, AMissingWindowAccountIsOneLineAtTheStart) {
  auto service = start_service(std::nullopt, "mirelot-no-such-window");
  ASSERT_TRUE(listening());
  const std::string request = R"({"session":7,"nonce":")" + std::string(kNonce) + R"(","options":"o0a0i0"})" + "\n";
  EXPECT_EQ(ask_as(kDaemon, socket(), request), "{\"code\":0}\n");
  EXPECT_TRUE(wrote("mirelot_launcher: launch for session 7 failed with 300000: the approval window could not be "
                    "started: no system error number"))
      << errors();
  ::kill(static_cast<pid_t>(service.pid()), SIGTERM);
  auto code = service.wait(std::chrono::seconds(20));
  ASSERT_TRUE(code && *code);
  EXPECT_EQ(**code, 0u);
  const std::string text = errors();
  EXPECT_EQ(text.find("mirelot_launcher: the window's account mirelot-no-such-window does not exist; no window can be "
                      "started until it does\nmirelot_launcher: listening\n"),
            0u)
      << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4) << text;  // with the launch's line and "stopped"
}

// What is already at the socket's place is never followed: a link planted at
// the socket's path, or a folder of another owner (or a link) in the
// folder's place, ends the start, and the file behind keeps its mode and
// group.
TEST_F(LauncherServiceStart, APlantedLinkChangesNoOtherFile) {
  const auto victim = display.dir / "victim";
  write_text(victim, "x");
  ::chmod(victim.c_str(), 0600);
  auto untouched = [&] {
    struct stat st{};
    return ::stat(victim.c_str(), &st) == 0 && (st.st_mode & 07777) == 0600 && st.st_gid == 0;
  };
  struct Case {
    const char* what;
    std::function<void()> plant;
    std::uint32_t code;
  };
  const Case cases[] = {
      {"link at the socket's path",
       [&] {
         std::filesystem::create_directory(run());
         std::filesystem::create_symlink(victim, socket());
       },
       12},
      {"folder of another owner",
       [&] {
         std::filesystem::create_directory(run());
         ASSERT_EQ(::chown(run().c_str(), kNobody, kNobody), 0);
       },
       11},
      {"link in the folder's place", [&] { std::filesystem::create_directory_symlink(display.dir / "bin", run()); }, 11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(run());
    c.plant();
    auto service = start_service();
    auto code = service.wait(std::chrono::seconds(10));
    ASSERT_TRUE(code && *code);
    EXPECT_EQ(**code, c.code);
    EXPECT_TRUE(untouched());
  }
  struct stat st{};
  ASSERT_EQ(::stat((display.dir / "bin").c_str(), &st), 0);
  EXPECT_NE(st.st_gid, kDaemon);
}

// Run as another account, the service ends with 11 before it makes anything,
// and says that it must run as root.
TEST_F(LauncherServiceStart, EndsWithElevenUnlessRoot) {
  write_text(errors_file(), "");
  ASSERT_EQ(::chown(errors_file().c_str(), kNobody, kNobody), 0);
  auto service = start_service(platform::walled::Account{kNobody, kNobody});
  auto code = service.wait(std::chrono::seconds(10));
  ASSERT_TRUE(code && *code);
  EXPECT_EQ(**code, 11u);
  EXPECT_EQ(errors(), "mirelot_launcher: must run as root, to make " + run().string() +
                          " and start the window as its own account; it runs as uid 65534\n");
  EXPECT_FALSE(std::filesystem::exists(run()));
}

#endif

}  // namespace
}  // namespace launcher_tests
