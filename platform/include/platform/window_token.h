#pragma once
// The approval window's identity on Windows and its access to the person's
// desktop.
//
// Each window gets a fresh logon of the built-in LocalService account:
// restricted, placed in the person's session, labelled with a high integrity
// level, allowed UI access, and with a default access list that admits only
// SYSTEM and that one logon. Before the window starts, a helper run of the
// launcher adds the logon's SID to the access lists of the window station
// WinSta0 and its desktop Default (and takes every LocalService entry out of
// them); after the window has ended another one takes the logon's SID out
// again.
//
// The first half holds the values and the edits as data, pure and tested
// everywhere; the second half the calls of the Windows build.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/handle.h"
#include "platform/io_error.h"
#include "platform/launch.h"

namespace platform::window {

template <class T>
using Result = std::expected<T, IoError>;

/// The LocalService account, the window's account.
inline constexpr std::string_view kLocalService = "S-1-5-19";
/// Every window-station right with READ_CONTROL, and every desktop right
/// with READ_CONTROL: what the window's logon gets.
inline constexpr std::uint32_t kWindowStationAccess = 0x2037F;
inline constexpr std::uint32_t kDesktopAccess = 0x201FF;
/// The integrity levels of the window: system, or medium plus when the
/// assistive-window bit (bit 8) of the packed window flags is set.
inline constexpr std::uint32_t kSystemIntegrity = 0x4000;
inline constexpr std::uint32_t kMediumPlusIntegrity = 0x2100;

/// The window's integrity level for the packed window flags.
std::uint32_t window_integrity(std::uint32_t flags);

/// The default access list of the window's token in security-descriptor
/// text: all for SYSTEM and for the logon, read-control for OWNER RIGHTS.
std::string token_default_dacl(std::string_view logon_sid);

/// One change to an access list: give `access` to `sid` (an access-allowed
/// entry), or take every access-allowed entry of `sid` out.
struct DaclEdit {
  enum Mode { Grant, Revoke } mode = Grant;
  std::uint32_t access = 0;
  std::string sid;
  bool operator==(const DaclEdit&) const = default;
};

/// The grant's edits of the window station and of the desktop, in order:
/// the logon's access, then LocalService out.
std::vector<DaclEdit> grant_station_edits(std::string_view logon_sid);
std::vector<DaclEdit> grant_desktop_edits(std::string_view logon_sid);
/// The revoke's one edit, the same for both objects.
std::vector<DaclEdit> revoke_edits(std::string_view logon_sid);

/// The whole environment of the window and of the helper runs: SystemRoot,
/// windir and PATH (the System32 folder), nothing else.
std::vector<std::string> window_environment(std::string_view system_root);

/// The System32 folder under `system_root`: the working folder of the
/// window and of the helper runs.
std::string system32(std::string_view system_root);

/// One entry of an access list, as read back.
struct AceEntry {
  /// The entry's type: 0 access allowed, 1 access denied, others as the
  /// system numbers them.
  std::uint8_t type = 0;
  std::uint32_t access = 0;
  std::string sid;
  bool operator==(const AceEntry&) const = default;
};

#ifdef _WIN32
// ---------------------------------------------------------------------------
// Windows calls.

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
#endif

}  // namespace platform::window
