#pragma once
// Starting and watching other programs for the launcher: a program run under
// another account with nothing of root left, a secret handed over through an
// inherited descriptor (never on a command line, which every local user can
// read), and waits on a process through a process descriptor, with or
// without a time bound.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/handle.h"
#include "platform/io_error.h"
#include "platform/walled.h"

namespace platform::launch {

template <class T>
using Result = std::expected<T, IoError>;

/// The path of the running program's own file.
Result<std::filesystem::path> own_program();

/// The descriptor number at which a started program finds its secret.
inline constexpr int kSecretDescriptor = 3;

/// What to start and how.
struct Invocation {
  std::filesystem::path program;
  /// The arguments after the program name; the program's path is argv[0].
  std::vector<std::string> arguments;
  /// The whole environment, "NAME=value" each; nothing else is passed on.
  std::vector<std::string> environment;
  /// The account to run as, with no supplementary groups; none keeps the
  /// caller's own identity.
  std::optional<walled::Account> account;
  /// When given, the program finds these bytes on descriptor
  /// `kSecretDescriptor`: the reading end of a pipe that holds them and is
  /// then closed, so the program reads them up to the end of input.
  std::optional<std::string> secret;
  /// When given, a "cgroup.procs" file the program is moved into before it
  /// takes on the account (so the move is made with the caller's rights); a
  /// failed move fails the start.
  std::optional<std::filesystem::path> cgroup_procs;
};

/// A started process. Closing it (dropping the object) never waits: a
/// process that has not been waited for is reaped in the background once it
/// ends, so it leaves no zombie behind.
class Process {
 public:
  Process() = default;
  /// The process `pid`, watched through `watch` (which names it for as long
  /// as it is held, even after it ended).
  Process(std::uint32_t pid, OwnedHandle watch) : pid_(pid), watch_(std::move(watch)) {}
  Process(Process&& other) noexcept
      : pid_(std::exchange(other.pid_, 0)), watch_(std::move(other.watch_)), exit_code_(other.exit_code_) {}
  Process& operator=(Process&& other) noexcept {
    if (this != &other) {
      close();
      pid_ = std::exchange(other.pid_, 0);
      watch_ = std::move(other.watch_);
      exit_code_ = other.exit_code_;
    }
    return *this;
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  std::uint32_t pid() const { return pid_; }

  /// Waits up to `bound` for the process to end. Its exit code when it
  /// ended (128 + the signal's number when a signal ended it); nothing when
  /// the wait did not see it end (it still runs after `bound`, or the wait
  /// itself failed); an error when it ended but its exit code cannot be read.
  /// Once a code has been given, later calls give it again.
  Result<std::optional<std::uint32_t>> wait(std::chrono::milliseconds bound);

  /// Kills the process, and the processes of its process group, and waits
  /// for it to go.
  Result<void> kill();

 private:
  void close();
  // Waits for the process's end and keeps its exit code.
  Result<std::uint32_t> reap();

  std::uint32_t pid_ = 0;
  OwnedHandle watch_;
  std::optional<std::uint32_t> exit_code_;
};

/// Starts `what.program`. The child gets: a session of its own; when an
/// account is given, that account's uid and gid, no supplementary groups and
/// no capabilities; in every case no_new_privs, umask 077, the working folder
/// "/", an empty signal mask with default signal handling, the given
/// environment only, and no descriptor of the caller's but the standard three
/// (the null device) and the secret. A program that cannot be started gives
/// the error of the failing step (of exec when the file is missing: NotFound
/// with ENOENT).
Result<Process> start(const Invocation& what);

/// Waits, without a time limit, until the process `pid` has ended. Returns
/// at once when `pid` is 0 or names no running process.
void wait_for_pid(std::uint32_t pid);

}  // namespace platform::launch
