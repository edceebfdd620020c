// The approval window's token values and desktop edits as data.

#include "platform/rules/window_token.h"

namespace platform::window {

// Bit 0x100 of flags selects medium-plus integrity; without it the window runs at system
// integrity.
std::uint32_t window_integrity(std::uint32_t flags) {
  return (flags & 0x100) != 0 ? kMediumPlusIntegrity : kSystemIntegrity;
}

std::string token_default_dacl(std::string_view logon_sid) {
  // Gives full access to local system and the logon SID, and only read-control to owner rights.
  return "D:(A;;GA;;;SY)(A;;GA;;;" + std::string(logon_sid) + ")(A;;RC;;;OW)";
}

// The logon SID gains station access, and local service's entries are revoked.
std::vector<DaclEdit> grant_station_edits(std::string_view logon_sid) {
  return {{DaclEdit::Grant, kWindowStationAccess, std::string(logon_sid)},
          {DaclEdit::Revoke, 0, std::string(kLocalService)}};
}

std::vector<DaclEdit> grant_desktop_edits(std::string_view logon_sid) {
  return {{DaclEdit::Grant, kDesktopAccess, std::string(logon_sid)}, {DaclEdit::Revoke, 0, std::string(kLocalService)}};
}

std::vector<DaclEdit> revoke_edits(std::string_view logon_sid) {
  return {{DaclEdit::Revoke, 0, std::string(logon_sid)}};
}

std::string system32(std::string_view system_root) { return std::string(system_root) + "\\System32"; }

// This is the window's whole environment: both system-root variables and a PATH of just System32.
std::vector<std::string> window_environment(std::string_view system_root) {
  const std::string root(system_root);
  return {"SystemRoot=" + root, "windir=" + root, "PATH=" + system32(root)};
}

}  // namespace platform::window
