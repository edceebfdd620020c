#pragma once
#ifdef _WIN32
#error "platform/posix/walled.h is Linux-only"
#endif
// The Linux half of caller identity and of closed folders: accounts by uid
// and name, what the running process holds, folders closed to all but root
// and one uid, a process's login session read from the kernel's process
// table and the login manager's records, and a peer's uid read from its
// socket's credentials.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/local_stream.h"
#include "platform/rules/walled.h"
#include "platform/walled.h"

namespace platform::walled {

/// The login range of the file at `path` (normally /etc/login.defs); a file
/// that cannot be read gives the defaults.
PersonUids login_range(const Path& path = "/etc/login.defs");

/// An account of the system, by name.
struct Account {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;  // its primary group
};

/// The identifier a caller of the account has in its ClientIdentity: on
/// Linux the uid in decimal.
std::string account_sid(const Account& account);

/// Looks up the account `name` (in the password database). NotFound when
/// there is no such account.
Result<Account> find_account(std::string_view name);

/// Looks up the account whose uid is `uid`. NotFound when there is none.
Result<Account> find_account_by_uid(std::uint32_t uid);

/// Looks up the group `name` (in the group database). NotFound when there is
/// no such group.
Result<std::uint32_t> find_group(std::string_view name);

/// The running process's uids and capability sets.
Result<Privileges> own_privileges();

/// Whether the folder (or other object) at `path` is closed to everyone but
/// root and `allowed_uid`: not a symbolic link, owned by root or
/// `allowed_uid`, no permission bit for group or others, and no extended
/// access list; with `require_protected`, also no default access list (which
/// would hand access to what is created inside it). A symbolic link, dangling
/// or not, is not closed; an error when the object cannot be examined (kind
/// not found when nothing is there).
Result<bool> is_closed(const Path& path, std::uint32_t allowed_uid, bool require_protected);

/// Creates the folder `path` closed: mode 0700 and no access lists (an
/// inherited default list of the parent is removed), owned by `owner` when
/// given (which needs root), else by the caller. Fails when something is
/// already at `path` (kind already exists) or the parent is missing; no parent
/// is created. A folder left half made by a failure is removed again.
Result<void> create_closed_dir(const Path& path, std::optional<std::uint32_t> owner = std::nullopt);

/// The login session of process `pid`, which runs as `uid`. A process in a
/// session scope belongs to that session only when the scope sits directly
/// under `user.slice/user-<uid>.slice/` and the session's record names
/// `uid`: a scope of that name anywhere else (under the user's own service
/// manager, which the user can make groups in) counts for nothing. A process
/// outside every session scope (a program started from the desktop runs
/// under the user's service manager) belongs to the user's display session
/// (DISPLAY= of the user's record), else to the user's only active session
/// that has a seat, else to none (0). 0 as well when the process is gone or
/// no login manager keeps records.
std::uint32_t login_session(std::int32_t pid, std::uint32_t uid, const LoginRecords& records);

/// Only the first half of `login_session`: the session of the scope process
/// `pid` sits in, when that is a session scope of user `uid` whose record
/// names `uid`; else 0. The approval window runs under an account of its own
/// and is placed by the launcher in the person's session scope: it is
/// checked with the person's uid, and nothing stands in for a missing scope.
std::uint32_t session_scope_of(std::int32_t pid, std::uint32_t uid, const LoginRecords& records);

/// `session_scope_of` for the process at the other end of `stream`: 0 when
/// its credentials cannot be read.
std::uint32_t peer_session_scope(local::Stream& stream, std::uint32_t uid, const LoginRecords& records);

/// Only the uid of the peer of the connection `stream`. A client checks with
/// it that the socket it reached was made by the expected account.
Result<std::uint32_t> peer_uid(local::Stream& stream);

}  // namespace platform::walled
