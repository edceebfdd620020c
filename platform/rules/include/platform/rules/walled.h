#pragma once
// The text rules callers are judged by, pure and built and tested on both
// systems: on Linux the login range of /etc/login.defs, a process's session
// scope from its cgroup line and the login manager's records; on Windows an
// owner and access list in security-descriptor text, and the shape of a
// person's SID.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace platform::walled {

// ---------------------------------------------------------------------------
// Linux: who is a person, what a confined process holds, login.defs, cgroup
// lines and login records.

/// The overflow uid ("nobody"), never a person.
inline constexpr std::uint32_t kOverflowUid = 65534;

/// Which uids count as people.
struct PersonUids {
  std::uint32_t uid_min = 1000;
  std::uint32_t uid_max = 60000;
  /// The service's own accounts, never people (the broker's and the approval
  /// window's).
  std::optional<std::uint32_t> broker_uid;
  std::optional<std::uint32_t> window_uid;
};

/// Whether `uid` is a person: within [uid_min, uid_max], not kOverflowUid, and
/// neither of the service's accounts.
bool is_person(std::uint32_t uid, const PersonUids& rule);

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

/// Whether a process holding `p` is confined: no uid is root and it holds no
/// capability in any set.
bool is_confined(const Privileges& p);


/// The login range from the text of /etc/login.defs: the last UID_MIN and
/// UID_MAX lines whose value is a plain decimal number; a missing or unusable
/// line keeps the default (1000, 60000). Comments start with "#".
PersonUids login_range_from_text(std::string_view text);

/// The session number of a session scope directly under
/// `/user.slice/user-<uid>.slice/` in the unified ("0::") line of the text of
/// /proc/<pid>/cgroup (the process may sit in a group below the scope); none
/// for any other place, or a number that is not plain decimal or does not fit.
std::optional<std::uint32_t> session_scope_from_cgroup(std::string_view text, std::uint32_t uid);

/// Reads one of the login manager's records: a session's or a user's, by
/// its number; none when there is no such record.
enum class RecordKind { Session, User };
using LoginRecordReader = std::function<std::optional<std::string>(RecordKind, std::uint32_t)>;

/// `login_session` over the text of the process's cgroup file and records
/// given by `read`.
std::uint32_t login_session_from(std::string_view cgroup, std::uint32_t uid, const LoginRecordReader& read);

/// `session_scope_of` over the text of the process's cgroup file and records
/// given by `read`.
std::uint32_t scope_session_from(std::string_view cgroup, std::uint32_t uid, const LoginRecordReader& read);

/// The value of `name` in a login manager's record (lines of NAME=value; the
/// last line of that name counts); none when there is none.
std::optional<std::string_view> record_field(std::string_view text, std::string_view name);

// ---------------------------------------------------------------------------
// Windows: security-descriptor text and SID shapes.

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

/// What decides on Windows whether an object is closed: whether it is a
/// reparse point (a junction, a symbolic link or another), and its owner and
/// access list as SDDL text ("O:...D:...").
struct ObjectSecurity {
  bool reparse_point = false;
  std::string sddl;
  bool operator==(const ObjectSecurity&) const = default;
};

/// Whether an object with `security` is closed to everyone but the system,
/// the Administrators and `allowed_sid`: a reparse point never is, whatever
/// its own security; otherwise `check_sddl_closed` decides.
bool is_closed(const ObjectSecurity& security, std::string_view allowed_sid, bool require_protected);

}  // namespace platform::walled
