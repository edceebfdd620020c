/*
 * Runs a service body in the foreground, turns SIGTERM and SIGINT into stop requests, and sends
 * status messages to the service manager. The signal handler only writes the signal number into a
 * pipe. A watcher thread reads it, maps it to a control and, for stopping controls, notifies
 * STOPPING=1 and raises the stop signal. When the body returns, the old handlers come back and a 0
 * byte ends the watcher.
 */
#include "platform/posix/service.h"
#include "platform/rules/service.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "owned_fd.h"
#include "unix_address.h"

namespace platform::service {

namespace {

// Set by the first run_foreground and never cleared, so a later call in the same process fails
// with AlreadyExists.
std::atomic<bool> registered{false};
// The write end of the pipe that carries caught signals to the watcher.
std::atomic<int> signal_pipe{-1};

// Only async-signal-safe work: the signal's number goes down the pipe.
extern "C" void on_stop_signal(int signal_number) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signal_number);
  const int fd = signal_pipe.load();
  // Once signal_pipe holds -1, the handler writes nothing.
  if (fd >= 0 && ::write(fd, &byte, 1) < 0) {
    // A full pipe already holds a stop for the watcher.
  }
  errno = saved;
}

// Turns each caught signal into its control, until a 0 byte says the body
// has returned.
void watch_signals(int read_end) {
  for (;;) {
    unsigned char byte = 0;
    const ssize_t n = ::read(read_end, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    // A read of 0, a failed read, or the 0 byte sent after the body returns ends the watcher.
    // Signal numbers are never 0, so 0 is free to mark the end.
    if (n <= 0 || byte == 0) return;
    const auto control = control_for_signal(byte);
    // Signals with no control mapped to them are skipped.
    if (!control) continue;
    if (control_action(*control).stop) {
      (void)notify("STOPPING=1");
      stop_signal().raise();
    }
  }
}

}  // namespace

std::expected<std::uint32_t, IoError> run_foreground(std::string_view name, std::span<const std::string> args,
                                                     const Body& body) {
  if (registered.exchange(true)) return std::unexpected(io_error(IoKind::AlreadyExists, "a service runs in this process already"));

  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(io_error_from_errno(errno, "create the signal pipe"));
  OwnedFd read_end(ends[0]);
  OwnedFd write_end(ends[1]);
  // Published before any handler is installed, so the first caught signal already has a pipe to
  // reach.
  signal_pipe.store(write_end.get());

  struct sigaction action{};
  action.sa_handler = on_stop_signal;
  // SA_RESTART lets the body's interrupted system calls resume instead of failing with EINTR.
  action.sa_flags = SA_RESTART;
  ::sigemptyset(&action.sa_mask);
  struct sigaction old_term{}, old_int{};
  if (::sigaction(SIGTERM, &action, &old_term) != 0) {
    signal_pipe.store(-1);
    return std::unexpected(io_error_from_errno(errno, "take SIGTERM"));
  }
  if (::sigaction(SIGINT, &action, &old_int) != 0) {
    const int err = errno;
    ::sigaction(SIGTERM, &old_term, nullptr);
    signal_pipe.store(-1);
    return std::unexpected(io_error_from_errno(err, "take SIGINT"));
  }

  std::thread watcher(watch_signals, read_end.get());
  const std::uint32_t code = body(service_args(name, args));

  // The body has returned: the signals go back to what they were, then the
  // watcher is told to end.
  ::sigaction(SIGTERM, &old_term, nullptr);
  ::sigaction(SIGINT, &old_int, nullptr);
  signal_pipe.store(-1);
  const unsigned char done = 0;
  // Retries only on EINTR. The watcher stops after reading this byte, so the join below does not
  // wait forever.
  while (::write(write_end.get(), &done, 1) < 0 && errno == EINTR) {
  }
  watcher.join();
  return code;
}

void report_running() { (void)notify("READY=1"); }

std::expected<void, IoError> notify(std::string_view message) {
  const char* value = std::getenv("NOTIFY_SOCKET");
  if (value == nullptr) return {};
  const std::string_view name(value);
  // Only an absolute path or an @-prefixed abstract name is used. With no variable or any other
  // value, nothing is sent and the call succeeds.
  if (name.empty() || (name.front() != '/' && name.front() != '@')) return {};

  const auto address = unix_address(name, AtSign::Abstract);
  if (!address) return std::unexpected(io_error(IoKind::InvalidInput, "NOTIFY_SOCKET is too long"));

  OwnedFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::unexpected(io_error_from_errno(errno, "create the notify socket"));
  // MSG_NOSIGNAL stops a vanished receiver from raising SIGPIPE.
  if (::sendto(fd.get(), message.data(), message.size(), MSG_NOSIGNAL, address->get(), address->size) < 0)
    return std::unexpected(io_error_from_errno(errno, "notify the service manager"));
  return {};
}

// Example: 3 stays 3 and 300 becomes 255, the largest exit status a process can report.
int exit_status(std::uint32_t code) { return code <= 255 ? static_cast<int>(code) : 255; }

}  // namespace platform::service
