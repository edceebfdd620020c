#pragma once
#ifdef _WIN32
#error "platform/posix/walled.h is Linux-only"
#endif
// The Linux half of caller identity: a process's login session read from the
// kernel's process table and the login manager's records, and a peer's uid
// read from its socket's credentials.

#include <cstdint>

#include "platform/local_stream.h"
#include "platform/walled.h"

namespace platform::walled {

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
