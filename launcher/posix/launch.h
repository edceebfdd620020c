#pragma once
// One launch of the approval window, and the launcher's own helper runs.
//
// The window runs under a fixed system account of its own (no supplementary
// groups, no capabilities, no_new_privs, umask 077, working folder "/", an
// environment of PATH and the person's display variables only). Before it
// starts, a helper run of the launcher ("--grant <uid>") gives that account
// access to the person's display; after it, another ("--revoke <uid> <pid>")
// waits for the window to end and takes the access back. The nonce reaches
// the window only through an inherited descriptor, never its command line.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "launcher/rules.h"
#include "platform/posix/display_access.h"
#include "platform/io_error.h"
#include "platform/launch.h"
#include "platform/posix/launch.h"
#include "platform/posix/walled.h"

namespace launcher {

using platform::IoError;
template <class T>
using Result = std::expected<T, IoError>;

/// The window program's file name beside the launcher.
inline constexpr std::string_view kWindowProgram = "mirelot-consent";

/// Where the launcher finds what it works with. The defaults are the
/// installed system's; tests point them at stand-ins.
struct Setup {
  /// The window's account.
  std::string window_account = "mirelot-consent";
  /// The login sessions' records, one file per session named by its id.
  std::filesystem::path sessions_dir = "/run/systemd/sessions";
  /// The users' runtime folders, one per uid.
  std::filesystem::path runtime_base = "/run/user";
  /// The cgroup hierarchy, where each login session has its scope.
  std::filesystem::path cgroup_root = "/sys/fs/cgroup";
  /// How long the grant run may take, and how long the window is watched.
  std::chrono::milliseconds grant_bound{30000};
  std::chrono::milliseconds window_watch{3000};
  /// The folder of the service's socket, which only root may write (its
  /// group is the broker's account's), and the broker's account, the only
  /// one that may ask for a launch.
  std::filesystem::path socket_dir = "/run/mirelot-launcher";
  std::string broker_account = "mirelot";
  /// The program of the helper runs, beside which the window program lies;
  /// none: the launcher's own file.
  std::optional<std::filesystem::path> own_program;

  /// The defaults, with MIRELOT_WINDOW_ACCOUNT, MIRELOT_SESSIONS_DIR,
  /// MIRELOT_USER_RUNTIME_DIR, MIRELOT_CGROUP_ROOT, MIRELOT_LAUNCHER_DIR and MIRELOT_BROKER_ACCOUNT in
  /// the environment taking their place when set (for tests of the whole
  /// program).
  static Setup from_environment();
};

/// The PATH given to the window and the helper runs.
inline constexpr std::string_view kPath = "PATH=/usr/local/bin:/usr/bin:/bin";

/// The window's identity: its account, the text naming it on the helper
/// runs' command lines (the uid in decimal), and the person's display.
struct WindowToken {
  std::string logon_sid;
  platform::walled::Account account;
  platform::display_access::Display display;
  /// The person's login session's cgroup, which the window joins so that the
  /// broker sees it in that session; none where no session manager keeps one.
  std::optional<std::filesystem::path> session_cgroup;

  /// The window's whole environment.
  std::vector<std::string> environment() const;
};

/// How the window's start went.
struct Running {
  std::uint32_t pid = 0;
};
struct Exited {
  std::uint32_t exit_code = 0;
  std::uint32_t pid = 0;
};
using WindowOutcome = std::variant<Running, Exited>;

/// The window's identity for a launch in login session `session_id`. The
/// account must exist (NotFound without an OS code otherwise) and must not
/// be root; the session must have a display.
Result<WindowToken> make_window_token(std::uint32_t session_id, std::uint32_t flags, const Setup& setup);

/// Starts `program` as the token's account with `arguments`, the token's
/// environment and `secret` on the inherited descriptor. Does not wait.
Result<platform::launch::Process> start_as_user(const WindowToken& token, const std::filesystem::path& program,
                                                std::vector<std::string> arguments,
                                                std::optional<std::string> secret);

/// Starts the window with "--nonce-fd 3 --options o?a?i?" (the nonce itself
/// on descriptor 3) and watches it for `setup.window_watch`.
Result<WindowOutcome> start_approval_window(const WindowToken& token, const std::filesystem::path& program,
                                            const std::string& nonce, std::uint32_t flags, const Setup& setup);

/// Starts a run of the launcher's own program (`own`) with `arguments`, as
/// the launcher's own account, with the environment of PATH and login session
/// `session_id`'s display variables. Does not wait.
Result<platform::launch::Process> start_helper(const std::filesystem::path& own, std::vector<std::string> arguments,
                                               std::uint32_t session_id, const Setup& setup);

/// Starts a helper run and waits for it, up to `setup.grant_bound`: its exit
/// code, or an error; a run still going then, or one whose wait failed, is
/// killed and the error is TimedOut without an OS code.
Result<std::uint32_t> run_helper(const std::filesystem::path& own, std::vector<std::string> arguments,
                                 std::uint32_t session_id, const Setup& setup);

/// One launch from the service's argument list (a name, then the session id,
/// the nonce and the options); gives its result code.
std::uint32_t run_service(std::span<const std::string> args, const Setup& setup);

/// A result code of `run_service` in words, for the service's line on
/// standard error: which step failed, and the system's description of the
/// error or the exit code behind it.
std::string describe_result(std::uint32_t code);

/// The work of "--grant": gives the window's account (named by `identity`,
/// its uid in decimal) access to the display that the run's environment
/// names (WAYLAND_DISPLAY, DISPLAY).
Result<void> grant_desktop(std::string_view identity, const Setup& setup);

/// The work of "--revoke": takes that access back.
Result<void> revoke_desktop(std::string_view identity, const Setup& setup);

/// Waits until process `pid` has ended; at once when there is none.
void wait_for_process(std::uint32_t pid);

/// The program's entry: the arguments after the program name; gives the
/// exit code. Service mode hands over to `serve`.
int main(std::span<const std::string> args, const Setup& setup, int (*serve)(const Setup&));

}  // namespace launcher
