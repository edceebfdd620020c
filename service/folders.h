#pragma once
// The service's data folders: the data root, which only `--prepare-folders`
// creates, the broker folder inside it, which holds service.log and one
// folder per person, and the test that each is closed to everyone but root
// and the broker's account. Also this computer's display name.
//
// The data root must be closed and carry no default access list (nothing
// handed on to what is made inside it); the broker folder and the person
// folders must be closed.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/io_error.h"
#include "platform/random.h"

namespace host {

using Path = std::filesystem::path;
template <class T>
using Result = std::expected<T, platform::IoError>;

/// The data root when `ProgramData` is not set.
inline const Path kDefaultDataRoot = "/var/lib/mirelot";

/// The data root: `program_data` (the value of `ProgramData`, taken
/// unchanged, also when empty) with "Mirelot" added; /var/lib/mirelot when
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

/// This computer's display name: `name` when it is given and valid UTF-8
/// (also when empty), else "This computer".
std::string computer_name_for(const std::optional<std::string>& name);

/// `computer_name_for` with the host name.
std::string computer_name();

}  // namespace host
