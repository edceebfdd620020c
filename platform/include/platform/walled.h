#pragma once
// Who is at the other end of a local socket, who counts as a person, which
// folders are closed to everyone but the service, and what the service
// process itself holds.
//
// On Linux a caller is known by the credentials the kernel recorded for its
// socket (SO_PEERCRED: uid, gid, pid), never by anything it says. A person is
// a login account: a uid in the login range of /etc/login.defs, never the
// overflow uid 65534 and never one of the service's own accounts. A folder is
// closed when it is a real folder (not a symbolic link), owned by root or by
// the one allowed account, with no permission bit for group or others and no
// extended access list.
//
// The second half holds the text rules the Windows build decides the same
// questions with (owner and access list in security-descriptor text, the
// shape of a person's SID). They are pure and built and tested everywhere.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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
  /// Always kNoIntegrityLevels (see there).
  std::uint32_t integrity = kNoIntegrityLevels;
  /// The client's login session (systemd's session number, from the cgroup of
  /// its process), or 0 when it cannot be told.
  std::uint32_t session = 0;
  /// Linux has no restricted tokens and no app containers: always false.
  bool restricted = false;
  bool app_container = false;

  bool operator==(const ClientIdentity&) const = default;
};

/// The identity of the peer of the connection `stream` (either end: a
/// server learns its client, a client learns the process that made the
/// listening socket). On Linux the kernel's credentials of the peer
/// (SO_PEERCRED); the login session is read from /proc/<pid>/cgroup, and an
/// unreadable file gives session 0, not an error.
Result<ClientIdentity> client_identity(local::Stream& stream);

/// Only the uid of the peer of the connection `stream`. A client checks with
/// it that the socket it reached was made by the expected account.
Result<std::uint32_t> peer_uid(local::Stream& stream);

/// Which uids count as people.
struct PersonRule {
  std::uint32_t uid_min = 1000;
  std::uint32_t uid_max = 60000;
  /// The service's own accounts, never people (the broker's and the approval
  /// window's).
  std::optional<std::uint32_t> broker_uid;
  std::optional<std::uint32_t> window_uid;
};

/// The overflow uid ("nobody"), never a person.
inline constexpr std::uint32_t kOverflowUid = 65534;

/// Whether `uid` is a person: within [uid_min, uid_max], not kOverflowUid, and
/// neither of the service's accounts.
bool is_person(std::uint32_t uid, const PersonRule& rule);

/// Whether the caller whose identifier is `sid` is a person. On Linux `sid`
/// is a uid in decimal (as `account_sid` writes it) that `is_person` takes;
/// any other text is not a person.
bool is_person(std::string_view sid, const PersonRule& rule);

/// The login range from the text of /etc/login.defs: the last UID_MIN and
/// UID_MAX lines whose value is a plain decimal number; a missing or unusable
/// line keeps the default (1000, 60000). Comments start with "#".
PersonRule login_range_from_text(std::string_view text);

/// The login range of the file at `path` (normally /etc/login.defs); a file
/// that cannot be read gives the defaults.
PersonRule login_range(const Path& path = "/etc/login.defs");

/// The systemd login session number from the text of /proc/<pid>/cgroup: the
/// number in the last path component of the form "session-<n>.scope" of the
/// unified ("0::") line; 0 when there is none or it is not a plain decimal
/// number that fits.
std::uint32_t session_from_cgroup(std::string_view text);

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

/// Looks up the group `name` (in the group database). NotFound when there is
/// no such group.
Result<std::uint32_t> find_group(std::string_view name);

/// What the running process holds: its real, effective and saved uids and
/// its capability sets.
struct Privileges {
  std::uint32_t real_uid = 0;
  std::uint32_t effective_uid = 0;
  std::uint32_t saved_uid = 0;
  std::uint64_t effective_caps = 0;
  std::uint64_t permitted_caps = 0;
  std::uint64_t inheritable_caps = 0;
  bool operator==(const Privileges&) const = default;
};

/// The running process's uids and capability sets.
Result<Privileges> own_privileges();

/// Whether a process holding `p` is confined: no uid is root and it holds no
/// capability in any set.
bool is_confined(const Privileges& p);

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

// ---------------------------------------------------------------------------
// Windows text rules (pure; built and tested everywhere).

/// Whether `trustee` (an owner or ACE trustee in security-descriptor text) is
/// allowed beside `allowed_sid`: the local system ("S-1-5-18", "SY"), the
/// Administrators ("S-1-5-32-544", "BA"), `allowed_sid` itself, or "LA" when
/// `allowed_sid` is longer than 3 bytes and ends with "-500". Exact bytes.
bool is_allowed_trustee(std::string_view allowed_sid, std::string_view trustee);

/// Whether an owner-and-access-list text ("O:<owner>D:<flags>(ace)...")
/// describes a closed object: an allowed owner; list flags only of "A", "I",
/// "P", "R" (and "P" among them when `require_protected`); at least one ACE;
/// nothing but ACEs after the flags; every ACE an access-allowed "A" entry of
/// six fields with empty object types and an allowed trustee.
bool check_sddl_closed(std::string_view sddl, std::string_view allowed_sid, bool require_protected);

/// Whether a SID text has the shape of a person's SID: "S-1-5-21-" or
/// "S-1-12-1-" followed by one or more non-empty groups of ASCII digits
/// joined by "-".
bool person_sid(std::string_view sid);

}  // namespace platform::walled
