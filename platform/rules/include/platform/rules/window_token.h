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
// This header holds the values and the edits as data, pure and tested
// everywhere; the calls of the Windows build are in platform/win/window_token.h.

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

}  // namespace platform::window
