/*
 * Tests the service-manager glue: exit_status clamping, service_args, notify and run_foreground.
 * notify sends messages to the socket named by NOTIFY_SOCKET. The body run by run_foreground
 * reports running and waits on stop_signal. NotifySocket plays the manager's datagram socket, and
 * ScopedNotifyVariable sets the variable for one scope. The foreground test reruns this test
 * binary filtered to ServiceGlueChild.ForegroundBody, sends it SIGTERM, and checks both messages
 * and the exit code.
 */
#include "platform/posix/service.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace platform::service {
namespace {

TEST(ServiceGlue, ExitStatusAndArguments) {
  // Codes up to 255 pass through unchanged; anything larger, such as 100003, becomes 255.
  EXPECT_EQ(exit_status(0), 0);
  EXPECT_EQ(exit_status(21), 21);
  EXPECT_EQ(exit_status(255), 255);
  EXPECT_EQ(exit_status(256), 255);  // would read as success in 8 bits
  EXPECT_EQ(exit_status(100003), 255);
  const std::vector<std::string> args{"12", "0123456789abcdef0123456789abcdef", "o0a1i0"};
  // service_args puts the service name first, then the arguments in their order.
  EXPECT_EQ(service_args("MirelotLauncher", args),
            (std::vector<std::string>{"MirelotLauncher", "12", "0123456789abcdef0123456789abcdef", "o0a1i0"}));
}

// A datagram socket standing in for the service manager's notify socket.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& name) : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name.data(), name.size());
    // The length counts the family field plus the name. A path name adds one byte for its NUL. An
    // abstract name has its leading @ turned into NUL and no terminator.
    socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    if (name.front() == '@') {
      addr.sun_path[0] = '\0';
    } else {
      size += 1;
    }
    bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), size) == 0;
  }
  ~NotifySocket() { ::close(fd_); }
  bool bound() const { return bound_; }

  // The next message, or "" when none comes within 10 s.
  std::string next() {
    pollfd p{fd_, POLLIN, 0};
    // poll waits up to 10000 ms; a timeout or an error gives "".
    if (::poll(&p, 1, 10000) != 1) return "";
    char buffer[256];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    // A datagram longer than 256 bytes is cut to the buffer.
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "";
  }

 private:
  int fd_;
  bool bound_ = false;
};

class ScopedNotifyVariable {
 public:
  explicit ScopedNotifyVariable(const char* value) {
    if (value) {
      ::setenv("NOTIFY_SOCKET", value, 1);
    } else {
      ::unsetenv("NOTIFY_SOCKET");
    }
  }
  // Unsets the variable on exit rather than restoring an earlier value, so later code starts with
  // none.
  ~ScopedNotifyVariable() { ::unsetenv("NOTIFY_SOCKET"); }
};

TEST(ServiceGlue, NotifiesPathAndAbstractSockets) {
  testing_support::TempDir tmp;
  const std::string path = (tmp / "notify").string();
  NotifySocket by_path(path);
  ASSERT_TRUE(by_path.bound());
  {
    ScopedNotifyVariable variable(path.c_str());
    ASSERT_TRUE(notify("READY=1").has_value());
    EXPECT_EQ(by_path.next(), "READY=1");
  }
  const std::string abstract = "@mirelot-test-notify-" + std::to_string(::getpid());
  NotifySocket by_name(abstract);
  ASSERT_TRUE(by_name.bound());
  {
    ScopedNotifyVariable variable(abstract.c_str());
    ASSERT_TRUE(notify("STOPPING=1").has_value());
    EXPECT_EQ(by_name.next(), "STOPPING=1");
  }
  // An unset, empty, vsock or relative value names no socket notify sends to, and notify still
  // reports success.
  for (const char* ignored : {static_cast<const char*>(nullptr), "", "vsock:2:1234", "relative"}) {
    ScopedNotifyVariable variable(ignored);
    EXPECT_TRUE(notify("READY=1").has_value());
  }
  // A path where nothing is bound is the case shown where notify fails.
  ScopedNotifyVariable variable((tmp / "nobody-listens").c_str());
  EXPECT_FALSE(notify("READY=1").has_value());
}

constexpr const char* kChildVariable = "MIRELOT_TEST_SERVICE_CHILD";

// The body of the child process of the test below: a foreground service
// that reports running, waits for the stop and returns 21.
TEST(ServiceGlueChild, ForegroundBody) {
  // Runs only when the parent test starts this binary with the child variable set.
  if (std::getenv(kChildVariable) == nullptr) GTEST_SKIP() << "runs only as the child of the test below";
  const std::vector<std::string> args{"first"};
  auto code = run_foreground("mirelot-test", args, [](const std::vector<std::string>& got) -> std::uint32_t {
    if (got != std::vector<std::string>{"mirelot-test", "first"}) return 98;
    report_running();
    // Waits up to 20 s for the stop; 21 tells the parent the stop came, 97 that the wait timed
    // out.
    return stop_signal().wait_for(std::chrono::seconds(20)) ? 21 : 97;
  });
  // A second run_foreground in the same process must fail with AlreadyExists; codes 95 to 98 tell
  // which check in the child failed.
  auto again = run_foreground("mirelot-test", args, [](const auto&) -> std::uint32_t { return 0; });
  if (!code) ::_exit(96);
  if (again || again.error().kind != IoKind::AlreadyExists) ::_exit(95);
  ::_exit(exit_status(*code));
}

TEST(ServiceGlue, ForegroundBodyStopsOnSigtermWithItsOwnCode) {
  testing_support::TempDir tmp;
  const std::string path = (tmp / "notify").string();
  NotifySocket manager(path);
  ASSERT_TRUE(manager.bound());

  // Everything the child needs is made before the fork: between fork and
  // exec only async-signal-safe calls are made.
  std::vector<std::string> env_text{std::string(kChildVariable) + "=1", "NOTIFY_SOCKET=" + path};
  // The child's environment is the parent's without any NOTIFY_SOCKET, plus the child variable and
  // this test's own socket.
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "NOTIFY_SOCKET=", 14) != 0) env_text.emplace_back(*e);
  }
  std::vector<char*> env;
  // The pointers refer into env_text, which stays alive in the child until execve copies them.
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  std::string program = "mirelot_tests";
  std::string filter = "--gtest_filter=ServiceGlueChild.ForegroundBody";
  // The child execs /proc/self/exe, the running binary; argv[0] is only a name.
  char* argv[] = {program.data(), filter.data(), nullptr};

  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execve("/proc/self/exe", argv, env.data());
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  // Waiting for READY=1 before sending SIGTERM means the signal reaches a body that has already
  // reported running; STOPPING=1 follows the stop.
  EXPECT_EQ(manager.next(), "READY=1");
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(manager.next(), "STOPPING=1");
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  // 21 is the body's own return passed through exit_status, so the child exited normally rather
  // than dying from the signal.
  EXPECT_EQ(WEXITSTATUS(status), 21);
}

}  // namespace
}  // namespace platform::service
