#pragma once
// The approval window's access to the person's display. The window runs
// under an account of its own, which by default cannot reach the person's
// Wayland socket: it lies in the person's runtime folder (mode 0700). Access
// is given by one POSIX ACL entry for the window's account on that folder
// (search only) and one on the socket (read and write), and taken back by
// removing them. Entries of other users and groups are never touched.
//
// The ACL is read and written in the kernel's extended-attribute form
// ("system.posix_acl_access"), so no library is needed; the codec below is
// pure and tested on every platform.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/io_error.h"

namespace platform::display_access {

template <class T>
using Result = std::expected<T, IoError>;

// ---------------------------------------------------------------------------
// Access lists in the extended-attribute form (pure).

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

/// The display of login session `session_id`: its record in `sessions_dir`
/// (named by the id), the session's user's runtime folder `runtime_base`/uid,
/// and in it the Wayland socket "wayland-N" of the lowest N that is a socket
/// owned by that user. For an X display, the authority file is the first
/// regular file of: `<runtime folder>/gdm/Xauthority` (where the display
/// manager of GNOME keeps it), then `.Xauthority` in the user's home folder
/// (startx and most other display managers); none when neither is there.
/// NotFound when there is no such session, when it is a remote one, or when
/// it has neither a Wayland socket nor an X display.
Result<Display> find_session_display(std::uint32_t session_id, const std::filesystem::path& sessions_dir,
                                     const std::filesystem::path& runtime_base);

/// The "cgroup.procs" file of login session `session_id`'s scope under
/// `cgroup_root` (user.slice/user-<uid>.slice/<scope>), when the session's
/// record names its user and a scope that is one plain path component and
/// that file exists; none otherwise (no such session, no session manager).
/// A program moved there counts as running in that login session.
std::optional<std::filesystem::path> find_session_cgroup(std::uint32_t session_id,
                                                         const std::filesystem::path& sessions_dir,
                                                         const std::filesystem::path& cgroup_root);

/// Gives user `uid` search access to the display's runtime folder and then,
/// only when that worked, read and write access to its Wayland socket, each
/// after removing the user's earlier entries there. The folder is opened
/// without following a symbolic link, and the socket must be a socket owned
/// by the folder's owner; otherwise nothing changes there (PermissionDenied).
/// A display without a Wayland socket changes nothing: it succeeds when the
/// display is an X display (whose server decides on its own who may
/// connect), else gives NotFound.
Result<void> grant(const Display& display, std::uint32_t uid);

/// Removes every entry of user `uid` from the runtime folder and then, only
/// when that worked, from the Wayland socket. A user without entries changes
/// nothing and succeeds.
Result<void> revoke(const Display& display, std::uint32_t uid);

/// The entries of `path`'s access list (from its mode when it has none);
/// symbolic links are not followed.
Result<std::vector<AclEntry>> read_acl(const std::filesystem::path& path);

}  // namespace platform::display_access
