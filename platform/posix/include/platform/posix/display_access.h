#pragma once
#ifdef _WIN32
#error "platform/posix/display_access.h is Linux-only"
#endif
// The approval window's access to the person's display. The window runs
// under an account of its own, which by default cannot reach the person's
// Wayland socket: it lies in the person's runtime folder (mode 0700). Access
// is given by one POSIX ACL entry for the window's account on that folder
// (search only) and one on the socket (read and write), and taken back by
// removing them. Entries of other users and groups are never touched. The
// access lists' codec and the records read here are in
// platform/rules/display_access.h.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <vector>

#include "platform/io_error.h"
#include "platform/rules/display_access.h"

namespace platform::display_access {

template <class T>
using Result = std::expected<T, IoError>;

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
