#pragma once
#ifdef _WIN32
#error "platform/posix/launch.h is Linux-only"
#endif
// Starting a program for the launcher on Linux: run under another account
// with nothing of root left, a secret handed over through an inherited
// descriptor (never on a command line, which every local user can read), and
// watched through a process descriptor.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/launch.h"
#include "platform/posix/walled.h"

namespace platform::launch {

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

/// Starts `what.program`. The child gets: a session of its own; when an
/// account is given, that account's uid and gid, no supplementary groups and
/// no capabilities; in every case no_new_privs, umask 077, the working folder
/// "/", an empty signal mask with default signal handling, the given
/// environment only, and no descriptor of the caller's but the standard three
/// (the null device) and the secret. A program that cannot be started gives
/// the error of the failing step (of exec when the file is missing: NotFound
/// with ENOENT).
Result<Process> start(const Invocation& what);

}  // namespace platform::launch
