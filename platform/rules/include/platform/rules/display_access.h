#pragma once
// The pure half of the approval window's access to the person's display:
// POSIX access lists in the kernel's extended-attribute form
// ("system.posix_acl_access"), which needs no library, where a display lives
// as its variables name it, and a login session's record. The calls that
// read and change a display are in platform/posix/display_access.h.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::display_access {

// ---------------------------------------------------------------------------
// Access lists in the extended-attribute form.

enum AclTag : std::uint16_t {
  kUserObj = 0x01,
  kUser = 0x02,
  kGroupObj = 0x04,
  kGroup = 0x08,
  kMask = 0x10,
  kOther = 0x20,
};

inline constexpr std::uint32_t kNoId = 0xFFFFFFFF;

struct AclEntry {
  std::uint16_t tag = 0;
  std::uint16_t perm = 0;  // bits 4 read, 2 write, 1 execute/search
  std::uint32_t id = kNoId;
  bool operator==(const AclEntry&) const = default;
};

/// The entries of an attribute value: version 2, then 8-byte entries (tag,
/// permissions, id; little-endian). Nothing when the value is malformed.
std::optional<std::vector<AclEntry>> parse_acl(std::string_view value);

/// The attribute value of `entries`, in the order given.
std::string encode_acl(const std::vector<AclEntry>& entries);

/// The three entries that a file's mode bits stand for when it has no list.
std::vector<AclEntry> acl_from_mode(unsigned mode);

/// `entries` with every entry of user `uid` removed and one entry of `perm`
/// for it added, in the order the kernel requires. A list that had no mask
/// gets one covering the owning group's and the new entry's permissions, so
/// what the group could do stays as it was; an existing mask is widened by
/// `perm` only.
std::vector<AclEntry> with_user(std::vector<AclEntry> entries, std::uint32_t uid, std::uint16_t perm);

/// `entries` without any entry of user `uid`; when no named user or group is
/// left, the mask goes too, so the list is the plain mode again.
std::vector<AclEntry> without_user(std::vector<AclEntry> entries, std::uint32_t uid);

// ---------------------------------------------------------------------------
// The person's display.

/// Where a display lives: the runtime folder and the Wayland socket's file
/// name in it (empty when there is none), and the X display name (":0"),
/// empty when there is none.
struct Display {
  std::filesystem::path runtime_dir;
  std::string wayland_socket;
  std::string x_display;
  /// The authority file of the person's X display, when one was found; it is
  /// read as the person, and never given to the window (which the server
  /// lets in by its account instead).
  std::optional<std::filesystem::path> x_authority;
  /// The user whose display it is, when known.
  std::optional<std::uint32_t> user;

  /// The display variables for a program that is to use this display:
  /// "WAYLAND_DISPLAY=" with the socket's full path, "DISPLAY=" with the X
  /// display; each only when there is one.
  std::vector<std::string> environment() const;
};

/// The display named by the values of WAYLAND_DISPLAY and DISPLAY as
/// `Display::environment` writes them. A Wayland value is taken only as an
/// absolute path with a plain file name ("wayland-0") in a folder.
Display display_from_environment(std::string_view wayland_display, std::string_view x_display);

/// What a login session's record holds of interest here (the record is
/// lines of NAME=value).
struct SessionRecord {
  std::optional<std::uint32_t> uid;  // UID
  std::string type;                  // TYPE: "wayland", "x11", "tty", ...
  std::string x_display;             // DISPLAY
  bool remote = false;               // REMOTE=1
  std::string scope;                 // SCOPE: "session-<id>.scope"
};

SessionRecord parse_session_record(std::string_view text);

}  // namespace platform::display_access
