#pragma once
// The service's folders on Linux: closed means not a symbolic link, owned by
// root or the broker's account, no group or other permission bits and no
// extended access list.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/random.h"
#include "service/folders.h"

namespace host {

/// Makes sure the data root `root` exists and is closed to everyone but root
/// and `broker_uid`, with no default access list. A closed root is left as
/// it is. Anything else at that path (an open folder, a file, a symbolic
/// link, dangling or not) is moved aside, never deleted, to
/// "Mirelot.set-aside-<32 hex>" in the same parent folder, and a new empty
/// root is made, mode 0700, owned by `broker_uid`; the result then says
/// where the old one went and why. Errors: the random source's, the move's
/// (nothing else is done) or the creation's (for instance when the parent
/// folder is missing).
Result<std::optional<SetAside>> prepare_folders(const Path& root, std::uint32_t broker_uid,
                                                platform::RandomSource& random = platform::system_random());

/// The line that tells the person at the console that the data root `root`
/// was set aside as `aside` says, and why; `broker_account` names the
/// account that may own a closed root besides root. Ends with "\n".
std::string set_aside_line(const Path& root, const SetAside& aside, std::string_view broker_account);

/// Succeeds when `folder` is closed to everyone but root and `allowed_uid`
/// (a default access list allowed). Not closed: kind permission denied, "a
/// folder is open to someone else"; the folder cannot be examined: that
/// error.
Result<void> check_folder_closed(const Path& folder, std::uint32_t allowed_uid);

/// The broker folder `<root>/broker` (see `broker_folder_in`), closed to
/// everyone but root and `allowed_uid`, the root without a default access
/// list.
Result<Path> prepare_broker_folder(const Path& root, std::uint32_t allowed_uid);

}  // namespace host
