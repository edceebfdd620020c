/*
 * Checks start_launcher, which sends one JSON request line to the launcher's socket and turns the
 * launcher's one-line JSON answer into success or an IoKind error. StandInLauncher plays the
 * launcher: it listens on the socket from a thread, takes one connection, records the request up
 * to its line end, writes a scripted answer and closes. Tests read received() only after
 * start_launcher returns, which joins that thread first. Other tests pin the options text built
 * from the packed window flags, and check that nothing is sent when the socket's owner is not the
 * expected account or the socket is missing.
 */
#include "service/posix/start_launcher.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "platform/posix/service_socket.h"
#include "support/temp_dir.h"

namespace host {
namespace {

using namespace std::chrono_literals;

// Thirty-two hex digits; it is compared verbatim inside the expected request line.
constexpr const char* kNonce = "0123456789abcdef0123456789abcdef";

// A stand-in launcher: takes one connection on its socket, reads the request
// line, writes `answer` (none: writes nothing) and keeps the connection open
// for `hold` before it closes.
class StandInLauncher {
 public:
  // If listen_first fails, no thread starts and listening() stays false, which each test asserts
  // before going on.
  StandInLauncher(const std::filesystem::path& socket, std::optional<std::string> answer,
                  std::chrono::milliseconds hold = 0ms) {
    auto listener = platform::service_socket::listen_first(socket, 0600);
    if (!listener) return;
    listener_ = std::move(*listener);
    // The listening handle is kept apart in listening_, which serve polls and accepts on and
    // listening() checks.
    listening_ = listener_.release_handle();
    // The lambda captures this, so the thread must end before the members go; the destructor and
    // received() join it.
    thread_ = std::thread([this, answer = std::move(answer), hold] { serve(answer, hold); });
  }
  ~StandInLauncher() {
    if (thread_.joinable()) thread_.join();
  }
  bool listening() const { return listening_.valid(); }
  // What the broker sent (read after the call, once the stand-in is done).
  std::string received() {
    // Joining first means received_ is complete and no longer written by the thread when it is
    // read.
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  void serve(const std::optional<std::string>& answer, std::chrono::milliseconds hold) {
    pollfd p{listening_.get(), POLLIN, 0};
    // Waits up to 10 seconds for a connection; if none comes, serve returns and received() gives
    // "", as when the broker never connects.
    if (::poll(&p, 1, 10000) != 1) return;
    const int fd = ::accept4(listening_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    // The request, up to its line end or the client's close.
    for (;;) {
      pollfd in{fd, POLLIN, 0};
      if (::poll(&in, 1, 10000) != 1) break;
      char buffer[512];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      received_.append(buffer, static_cast<std::size_t>(n));
      // The request is a single line, so reading stops at the first line end instead of waiting
      // for the client to close.
      if (received_.find('\n') != std::string::npos) break;
    }
    // MSG_NOSIGNAL turns a write to a client that has already gone, for example after its timeout,
    // into an error instead of a SIGPIPE that would end the process.
    if (answer) ::send(fd, answer->data(), answer->size(), MSG_NOSIGNAL);
    // With no answer, hold keeps the connection open past the broker's timeout, so the broker
    // times out instead of seeing a close.
    std::this_thread::sleep_for(hold);
    ::close(fd);
  }

  platform::service_socket::Listener listener_;
  platform::OwnedHandle listening_;
  std::thread thread_;
  std::string received_;
};

TEST(StartLauncher, OptionsTextAndRequestLine) {
  struct Case {
    std::uint32_t flags;
    const char* text;
  };
  // Byte 0 gives o, byte 1 gives a and byte 2 gives i. For example, 0x10100 sets bytes 1 and 2,
  // giving "o0a1i1".
  const Case cases[] = {
      {0, "o0a0i0"}, {0x1, "o1a0i0"}, {0x100, "o0a1i0"}, {0x10100, "o0a1i1"}, {0x10101, "o1a1i1"},
      {0x01000000, "o0a0i0"},  // byte 3 is not used
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    EXPECT_EQ(window_options_text(c.flags), c.text);
  }
  // The session goes in as a bare number, the nonce as a string and the options as their text, and
  // the line ends in a newline.
  EXPECT_EQ(launch_request_line(12, kNonce, 0x100),
            std::string("{\"session\":12,\"nonce\":\"") + kNonce + "\",\"options\":\"o0a1i0\"}\n");
}

TEST(StartLauncher, AnswersOfTheLauncher) {
  struct Case {
    const char* what;
    std::optional<std::string> answer;
    std::optional<platform::IoKind> kind;  // none: success
    int code;
    // Session 12 unless a case says otherwise; a null message means the message is not compared.
    std::uint32_t session = 12;
    const char* message = nullptr;  // none: not looked at
  };
  // Code 1056 maps to AlreadyExists and other non-zero codes map to Other with the code kept.
  // Answers with no code, a code that is not a number, no line end, nothing at all or too much
  // text map to InvalidData. The "1000" in the session-0 message is the second argument passed to
  // start_launcher.
  const Case cases[] = {
      {"started", "{\"code\":0}\n", std::nullopt, 0},
      {"already running", "{\"code\":1056}\n", platform::IoKind::AlreadyExists, 1056},
      // A refusal's line says what the launcher's code means, with no
      // system error beside it: the code is the launcher's own.
      {"refused", "{\"code\":20}\n", platform::IoKind::Other, 20, 12,
       "the launcher refused the start with code 20: the launcher refused the request (no record or no display for "
       "the session, or a malformed request; its own line says which)"},
      {"not set going", "{\"code\":1}\n", platform::IoKind::Other, 1, 12,
       "the launcher refused the start with code 1: the launcher could not set the launch going (its own line says "
       "why)"},
      {"a code the launcher does not give", "{\"code\":7}\n", platform::IoKind::Other, 7, 12,
       "the launcher refused the start with code 7: a code the launcher does not give"},
      // A person in no login session is asked for with session 0.
      {"no login session", "{\"code\":20}\n", platform::IoKind::Other, 20, 0, "uid 1000 has no login session"},
      {"unknown members are skipped", "{\"code\":0,\"note\":\"x\"}\n", std::nullopt, 0},
      {"not JSON", "started\n", platform::IoKind::InvalidData, 0},
      {"no code", "{}\n", platform::IoKind::InvalidData, 0},
      {"code not a number", "{\"code\":\"0\"}\n", platform::IoKind::InvalidData, 0},
      {"closed without a line end", "{\"code\":0}", platform::IoKind::InvalidData, 0},
      {"closed without an answer", "", platform::IoKind::InvalidData, 0},
      {"answer too long", "{\"code\":0,\"pad\":\"" + std::string(300, 'x') + "\"}\n", platform::IoKind::InvalidData,
       0},
      {"no answer in time", std::nullopt, platform::IoKind::TimedOut, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::TempDir tmp;
    // The socket, the account expected to own it (this process, which creates it) and a 300 ms
    // timeout for the answer.
    const LauncherSettings settings{tmp / "launcher.sock", static_cast<std::uint32_t>(::geteuid()), 300ms};
    // The no-answer case holds the connection for 1000 ms, well past the 300 ms timeout.
    StandInLauncher launcher(settings.socket, c.answer, c.answer ? 0ms : 1000ms);
    ASSERT_TRUE(launcher.listening());
    auto result = start_launcher(settings, "1000", c.session, kNonce, 0x100);
    // The request line is checked even when the answer fails, since it is sent before any answer
    // is read.
    EXPECT_EQ(launcher.received(), launch_request_line(c.session, kNonce, 0x100));
    if (!c.kind) {
      EXPECT_TRUE(result.has_value()) << result.error().text();
      continue;
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, *c.kind) << result.error().text();
    // In the failure cases, a code of 0 means the code is not compared.
    if (c.code != 0) {
      EXPECT_EQ(result.error().code, c.code);
    }
    if (c.message != nullptr) {
      EXPECT_EQ(result.error().message, c.message);
    }
  }
}

TEST(StartLauncher, NonceGoesOnlyToTheLaunchersAccount) {
  testing_support::TempDir tmp;
  // The expected owner is one past this process's uid, so the socket this process creates belongs
  // to a different account.
  const LauncherSettings settings{tmp / "launcher.sock", static_cast<std::uint32_t>(::geteuid()) + 1, 2000ms};
  StandInLauncher launcher(settings.socket, "{\"code\":0}\n");
  ASSERT_TRUE(launcher.listening());
  auto result = start_launcher(settings, "1000", 12, kNonce, 0);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, platform::IoKind::PermissionDenied);
  // Nothing reached the socket, so the nonce was never sent to the wrong account.
  EXPECT_EQ(launcher.received(), "");

  // Nothing exists at this path, so the error is NotFound whatever uid is expected.
  const LauncherSettings nobody{tmp / "missing.sock", 0, 2000ms};
  EXPECT_EQ(start_launcher(nobody, "1000", 12, kNonce, 0).error().kind, platform::IoKind::NotFound);
}

}  // namespace
}  // namespace host
