#pragma once
// The service's folders on Windows: the data root is %ProgramData%\Mirelot
// and "closed" is judged on the folder's owner and access list as
// security-descriptor text: owned by and open only to the local system, the
// Administrators and the broker service's SID, with a protected list
// (inheriting nothing from %ProgramData%) on the root. The text is read
// through one call that a test can feed, since an emulator may keep no
// descriptors at all.

#include <functional>
#include <string>
#include <string_view>

#include "platform/random.h"
#include "platform/walled.h"
#include "platform/rules/walled.h"
#include "platform/win/walled.h"
#include "service/folders.h"

namespace host {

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

}  // namespace host
