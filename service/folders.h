#pragma once
// The service's data folders: the data root, which only `--prepare-folders`
// creates, the broker folder inside it, which holds service.log and one
// folder per person, and the steps that make and check them, which each
// system's half (posix/folders.h, win/folders.h) runs with its own test of
// whether a folder is closed. Also this computer's display name.
//
// The data root must be closed and carry no access list it hands on to
// what is made inside it (Linux: no default access list; Windows: a
// protected list); the broker folder and the person folders must be closed.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/io_error.h"
#include "platform/random.h"

namespace host {

using Path = std::filesystem::path;
template <class T>
using Result = std::expected<T, platform::IoError>;

/// The data root when `ProgramData` is not set: /var/lib/mirelot on Linux;
/// on Windows none, the empty path, which every folder step refuses as not
/// found.
Path default_data_root();

/// The data root: `program_data` (the value of `ProgramData`, taken
/// unchanged, also when empty) with "Mirelot" added; `default_data_root()`
/// when the variable is not set.
Path data_root_for(const std::optional<std::string>& program_data);

/// `data_root_for` with the process's environment.
Path data_root();

/// What a root set aside is called: "Mirelot.set-aside-" and `id`.
std::string set_aside_name(std::string_view id);

/// Whether the object at a path is closed (`require_protected`: and hands
/// nothing on to what is made inside it), or why that cannot be told.
using ClosedTest = std::function<Result<bool>(const Path&, bool require_protected)>;

/// What was at the data root's path and was moved aside: where it went, and
/// why it went: it was not closed (no error), or the test of it failed (that
/// test's error).
struct SetAside {
  Path folder;
  std::optional<platform::IoError> unexamined;
};

/// The data root made by `create` unless a closed one is there already
/// (`present`: something is at `root`, a dangling link included). Anything
/// else there, a root whose test fails among it, is moved aside, never
/// deleted, to "Mirelot.set-aside-<32 hex>" (the id from `random_hex_id`)
/// in the same parent folder, with a plain move that takes a link itself,
/// never what it leads to; the result then says so. Errors: the random
/// id's or the move's (nothing else is done), `create`'s. An
/// operating-system error of the move or of `create` carries the system's
/// message for its code alone (no step or path before it).
Result<std::optional<SetAside>> prepare_root(const Path& root, bool present, platform::RandomSource& random,
                                             const ClosedTest& closed_test,
                                             const std::function<Result<void>()>& create);

/// Succeeds when `folder` passes `closed_test`. Not closed: kind permission
/// denied, "a folder is open to someone else"; the folder cannot be
/// examined: that error.
Result<void> require_closed(const Path& folder, const ClosedTest& closed_test);

/// The broker folder `<root>/broker`: the root must be closed and hand
/// nothing on ("the root folder is open to someone else"); the broker folder
/// is made when missing (mode 0700, with its parents) and must be closed ("a
/// folder is open to someone else"). Errors of examining or creating a
/// folder are passed on.
Result<Path> broker_folder_in(const Path& root, const ClosedTest& closed_test);

/// This computer's display name: `name` when it is given and valid UTF-8
/// (also when empty), else "This computer".
std::string computer_name_for(const std::optional<std::string>& name);

/// `computer_name_for` with the host name.
std::string computer_name();

}  // namespace host
