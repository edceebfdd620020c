#pragma once
// Who is at the other end of a local connection, and who counts as a person.
//
// On Linux a caller is known by the credentials the kernel recorded for its
// socket (SO_PEERCRED: uid, gid, pid), never by anything it says. A person is
// a login account: a uid in the login range of /etc/login.defs, never the
// overflow uid 65534 and never one of the service's own accounts.
//
// Each system's own vocabulary (on Linux accounts by uid, what the process
// holds, closed folders: platform/posix/walled.h; on Windows tokens and
// SIDs: platform/win/walled.h) is seen by that system's build only. The text
// rules these decisions are made with (login.defs, cgroup lines, login
// records; security-descriptor text and SID shapes for Windows) are in
// platform/rules/walled.h.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/io_error.h"
#include "platform/local_stream.h"

namespace platform::walled {

using Path = std::filesystem::path;
template <class T>
using Result = std::expected<T, IoError>;

/// The integrity level every caller gets on Linux, which has no integrity
/// levels: the system level, so rules written for integrity levels let every
/// caller through and the account rules decide alone.
inline constexpr std::uint32_t kNoIntegrityLevels = 0x4000;

/// Who a connection's client is, read from the system at the time of the
/// call; every decision about the caller is made on this data.
struct ClientIdentity {
  /// The caller's account identifier (`account_sid`): the person's
  /// identifier and the name of the person's folder.
  std::string sid;
  /// On Linux always kNoIntegrityLevels (see there); on Windows the last
  /// sub-authority of the token's integrity label (0x2000 medium, 0x3000
  /// high, 0x4000 system).
  std::uint32_t integrity = kNoIntegrityLevels;
  /// The client's login session (the login manager's session number, see
  /// `login_session`), or 0 when it has none.
  std::uint32_t session = 0;
  /// Linux has no restricted tokens and no app containers: always false
  /// there.
  bool restricted = false;
  bool app_container = false;

  bool operator==(const ClientIdentity&) const = default;
};

/// Where the kernel and the login manager keep what tells a process's login
/// session: the process table (`<proc_dir>/<pid>/cgroup`), one record per
/// login session (`<sessions_dir>/<n>`) and one per user
/// (`<users_dir>/<uid>`), each record lines of NAME=value. The defaults are
/// the system's; tests put stand-in records in a temporary folder.
struct LoginRecords {
  Path proc_dir = "/proc";
  Path sessions_dir = "/run/systemd/sessions";
  Path users_dir = "/run/systemd/users";
};

/// The identity of the peer of the connection `stream` (either end: a
/// server learns its client, a client learns the process that made the
/// listening socket), its login session found by `login_session` in
/// `records`.
Result<ClientIdentity> client_identity(local::Stream& stream, const LoginRecords& records = {});

/// The account of the client of the connection `stream` as the system tells
/// it at accept, before the client has written a byte: on Linux the uid of
/// the socket's credentials, as `account_sid` writes it; none on Windows,
/// where a pipe's client is known only once it has written. An error when
/// the system tells it and it could not be read.
Result<std::optional<std::string>> account_at_accept(local::Stream& stream);

/// The session the approval window's connection counts in, when it serves
/// the person `person_sid`: on Linux the person's session scope that the
/// window's process sits in (`peer_session_scope` with the person's uid; 0
/// when `person_sid` is no uid); on Windows the session of the caller's
/// token, `caller.session`.
std::uint32_t window_session(local::Stream& stream, const ClientIdentity& caller, std::string_view person_sid,
                             const LoginRecords& records);

/// Whether the listening end of the connection `stream` was made by the
/// account named `account`: on Linux an account name whose uid is the
/// peer's; on Windows a SID text equal, byte for byte, to the pipe's owner.
/// False when either cannot be told.
bool made_by_account(local::Stream& stream, std::string_view account);

/// Which uids count as people.
struct PersonRule {
  std::uint32_t uid_min = 1000;
  std::uint32_t uid_max = 60000;
  /// The service's own accounts, never people (the broker's and the approval
  /// window's).
  std::optional<std::uint32_t> broker_uid;
  std::optional<std::uint32_t> window_uid;
};

/// Whether the caller whose identifier is `sid` is a person. On Linux `sid`
/// is a uid in decimal (as `account_sid` writes it) that `is_person` takes;
/// any other text is not a person. On Windows `rule` is not used: a person is
/// a SID of a person's shape (`person_sid`), which no system, service or
/// LocalService account has.
bool is_person(std::string_view sid, const PersonRule& rule);

}  // namespace platform::walled
