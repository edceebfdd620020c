#pragma once
// The service's data folders: the data root, which only `--prepare-folders`
// creates, the broker folder inside it, which holds service.log and one
// folder per person, and the test that each is closed to everyone but root
// and the broker's account. Also this computer's display name.
//
// The data root must be closed and carry no default access list (nothing
// handed on to what is made inside it); the broker folder and the person
// folders must be closed.
//
// On Windows the data root is %ProgramData%\Mirelot and "closed" is judged
// on the folder's owner and access list as security-descriptor text: owned
// by and open only to the local system, the Administrators and the broker
// service's SID, with a protected list (inheriting nothing from
// %ProgramData%) on the root. The text is read through one call that a test
// can feed, since an emulator may keep no descriptors at all.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/io_error.h"
#include "platform/random.h"
#include "platform/rules/walled.h"
#include "platform/walled.h"
#ifdef _WIN32
#include "platform/win/walled.h"
#endif

namespace host {

using Path = std::filesystem::path;
template <class T>
using Result = std::expected<T, platform::IoError>;

#ifdef _WIN32
/// The data root when `ProgramData` is not set: none, the empty path, which
/// every folder step below refuses as not found.
inline const Path kDefaultDataRoot;
#else
/// The data root when `ProgramData` is not set.
inline const Path kDefaultDataRoot = "/var/lib/mirelot";
#endif

/// The data root: `program_data` (the value of `ProgramData`, taken
/// unchanged, also when empty) with "Mirelot" added; kDefaultDataRoot when
/// the variable is not set.
Path data_root_for(const std::optional<std::string>& program_data);

/// `data_root_for` with the process's environment.
Path data_root();

/// What a root set aside is called: "Mirelot.set-aside-" and `id`.
std::string set_aside_name(std::string_view id);

/// Makes sure the data root `root` exists and is closed to everyone but root
/// and `broker_uid`, with no default access list. A closed root is left as
/// it is. Anything else at that path (an open folder, a file, a symbolic
/// link, dangling or not) is moved aside, never deleted, to
/// "Mirelot.set-aside-<32 hex>" in the same parent folder, and a new empty
/// root is made, mode 0700, owned by `broker_uid`. Errors: the random source's,
/// the move's (nothing else is done) or the creation's (for instance when
/// the parent folder is missing).
Result<void> prepare_folders(const Path& root, std::uint32_t broker_uid,
                             platform::RandomSource& random = platform::system_random());

/// Succeeds when `folder` is closed to everyone but root and `allowed_uid`
/// (a default access list allowed). Not closed: kind permission denied, "a
/// folder is open to someone else"; the folder cannot be examined: that
/// error.
Result<void> check_folder_closed(const Path& folder, std::uint32_t allowed_uid);

/// The broker folder `<root>/broker`: the root must be closed without a
/// default access list ("the root folder is open to someone else"); the
/// broker folder is made when missing (mode 0700) and must be closed ("a
/// folder is open to someone else"). Errors of examining or creating a
/// folder are passed on.
Result<Path> prepare_broker_folder(const Path& root, std::uint32_t allowed_uid);

#ifdef _WIN32
/// Reads what decides whether a folder is closed: whether it is a reparse
/// point, and its owner and access list as text (`walled::object_security`
/// by default). Tests of the whole program under an emulator that stores no
/// descriptors give their own.
using SecurityReader = std::function<Result<platform::walled::ObjectSecurity>(const Path&)>;

/// The security descriptor a new data root is made with: owned by the
/// Administrators, a protected list giving full access to the local system,
/// the Administrators and `service_sid`, each handed on to every folder and
/// file made inside.
std::string new_root_sddl(std::string_view service_sid);

/// Makes sure the data root `root` exists and is closed to everyone but the
/// local system, the Administrators and `service_sid`, with a protected
/// access list. A closed root is left as it is. Anything else at that path
/// (an open folder, one whose security cannot be read, a file, a junction or
/// link, dangling or not) is moved aside, never deleted, to
/// "Mirelot.set-aside-<32 hex>" in the same parent folder: a junction or link
/// is moved itself, never what it leads to. Then a new empty root is made
/// with `new_root_sddl`. Errors: kind not found, "entity not found", when
/// `root` is empty (ProgramData not set), and nothing is touched; the random
/// source's or the move's, with the root untouched; the creation's (for
/// instance when the parent folder is missing).
Result<void> prepare_folders(const Path& root, std::string_view service_sid,
                             platform::RandomSource& random = platform::system_random(),
                             const SecurityReader& read = platform::walled::object_security);

/// Succeeds when `folder` is closed to everyone but the local system, the
/// Administrators and `allowed_sid` (an inherited access list allowed). Not
/// closed: kind permission denied, "a folder is open to someone else"; its
/// security cannot be read: that error.
Result<void> check_folder_closed(const Path& folder, std::string_view allowed_sid,
                                 const SecurityReader& read = platform::walled::object_security);

/// The broker folder `<root>\broker`, as the service checks it at its start:
/// the root must exist and be closed with a protected access list ("the root
/// folder is open to someone else"); the broker folder is made when missing
/// (with its parents) and must be closed ("a folder is open to someone
/// else"). An empty `root` (ProgramData not set) is not found; errors of
/// reading or creating a folder are passed on.
Result<Path> prepare_broker_folder(const Path& root, std::string_view allowed_sid,
                                   const SecurityReader& read = platform::walled::object_security);
#endif

/// This computer's display name: `name` when it is given and valid UTF-8
/// (also when empty), else "This computer".
std::string computer_name_for(const std::optional<std::string>& name);

/// `computer_name_for` with the host name.
std::string computer_name();

}  // namespace host
