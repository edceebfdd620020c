#pragma once
#ifndef _WIN32
#error "platform/win/window_token.h is Windows-only"
#endif
// The approval window's logon and its access to WinSta0 and its Default
// desktop: the calls of the Windows build over the values and edits of
// platform/rules/window_token.h.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/handle.h"
#include "platform/io_error.h"
#include "platform/launch.h"
#include "platform/rules/window_token.h"

namespace platform::window {

/// The window's logon: its SID text ("S-1-5-5-...") and its primary token.
struct WindowToken {
  std::string logon_sid;
  OwnedHandle token;
};

/// Makes the window's token for the person's Windows session `session` from
/// a fresh LocalService logon: restricted (every privilege but the one
/// everyone has disabled), a primary token in `session`, labelled with
/// `window_integrity(flags)`, UI access when the system allows it, and the
/// default access list `token_default_dacl`. The launcher's three
/// privileges are enabled first. Errors carry the code of the failing call;
/// a logon without a logon SID gives kind not found without a code.
Result<WindowToken> make_window_token(std::uint32_t session, std::uint32_t flags);

/// Enables the privilege `name` on the process's own token. Failures are
/// ignored: a privilege the account lacks stays off, and the step that
/// needs it fails with its own error.
void enable_privilege(std::string_view name);

/// Enables the three privileges the launcher's token work needs, in order:
/// SeTcbPrivilege, SeAssignPrimaryTokenPrivilege, SeIncreaseQuotaPrivilege.
void enable_launcher_privileges();

/// Opens WinSta0 and its Default desktop (both, before either result is
/// looked at) and applies `grant_station_edits`, then, only when that
/// succeeded, `grant_desktop_edits`. The first failing step's error; a SID
/// text that does not parse fails before anything is opened.
Result<void> grant_desktop(std::string_view logon_sid);

/// As `grant_desktop` with `revoke_edits` on both.
Result<void> revoke_desktop(std::string_view logon_sid);

/// WinSta0, or its Default desktop.
enum class WindowObject { Station, Desktop };

/// Applies `edits` to the access list of `which`, in one change.
Result<void> edit_window_dacl(WindowObject which, const std::vector<DaclEdit>& edits);

/// The access list of `which` as read now.
Result<std::vector<AceEntry>> read_window_dacl(WindowObject which);

/// Starts `program` under the primary token `token` on winsta0\default with
/// the command line `"<program>" <arguments>`, `window_environment` of the
/// system root (the SystemRoot variable, else C:\Windows), System32 as its
/// working folder, no window and no inherited handle. Does not wait.
Result<launch::Process> start_as_user(NativeHandle token, const std::filesystem::path& program,
                                      std::string_view arguments);

/// Starts a run of the launcher's own program `own` with `arguments` in the
/// person's session `session`, under a copy of the launcher's own token (so
/// with its account and privileges), as `start_as_user` does. Does not wait.
Result<launch::Process> start_helper(const std::filesystem::path& own, std::string_view arguments,
                                     std::uint32_t session);

/// `start_helper`, then waits up to `bound` for the run to end: its exit
/// code. A run still going then (or whose wait failed) is ended with code 1
/// and the error is kind timed out without a code.
Result<std::uint32_t> run_helper(const std::filesystem::path& own, std::string_view arguments,
                                 std::uint32_t session, std::chrono::milliseconds bound);

}  // namespace platform::window
