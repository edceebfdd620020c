/*
 * Thin wrappers over the standard descriptors. Reads retry on EINTR, writes loop until every byte
 * is out, and standard-error failures are discarded. Ignoring SIGPIPE makes a write to a closed
 * reader fail with an error instead of ending the process.
 */
#include "platform/std_streams.h"

#include <cerrno>
#include <csignal>
#include <unistd.h>

namespace platform {

namespace {

std::expected<void, IoError> write_all(int fd, std::string_view bytes, std::string_view what) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error_from_errno(errno, what));
    }
    // A zero-byte write would make no progress and loop forever, so it ends with an error.
    if (n == 0) return std::unexpected(io_error(IoKind::Other, std::string(what) + ": nothing was written"));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

std::expected<std::size_t, IoError> read_stdin(std::span<char> into) {
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, into.data(), into.size());
    // A count of 0 is end of input and is returned like any other count.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    return std::unexpected(io_error_from_errno(errno, "read standard input"));
  }
}

std::expected<void, IoError> write_stdout(std::string_view bytes) {
  return write_all(STDOUT_FILENO, bytes, "write standard output");
}

void write_stderr(std::string_view bytes) { (void)write_all(STDERR_FILENO, bytes, "write standard error"); }

void ignore_broken_pipe() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace platform
