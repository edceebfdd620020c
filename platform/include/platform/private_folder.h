#pragma once
// Folders private to the user running this program. (The text rules the
// Windows build decides the same thing with, from its own tools' output, are
// in platform/rules/private_folder.h.)
//
// On Linux a folder is private when it is a real folder (not a symbolic
// link), owned by the effective user, of mode 0700 exactly, and carries no
// extended access list (neither "system.posix_acl_access" nor
// "system.posix_acl_default"). Making a folder private sets its mode to 0700
// and removes both lists; the owner cannot be changed, so a folder of
// another user stays not private. Both work on the folder itself, never
// through a symbolic link.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/io_error.h"

namespace platform::private_folder {

/// What a folder's protection is, as far as privacy goes.
struct Check {
  bool is_private = false;
  /// The protection in words, e.g. "mode 0755, owner uid 1000, an extended
  /// access list"; shown when a folder cannot be made private.
  std::string description;
};

/// Examines `dir`. An error when it cannot be opened as a folder without
/// following a symbolic link (a symbolic link gives an error too), or when
/// its attributes cannot be read.
std::expected<Check, IoError> check(const std::filesystem::path& dir);

/// Sets `dir` to mode 0700 and removes its extended access lists. An error
/// when it cannot be opened as above or a change fails.
std::expected<void, IoError> make_private(const std::filesystem::path& dir);

/// How a folder's privacy is examined and repaired: the system's way
/// (`system_privacy`), or recorded answers where a test cannot use it.
struct Privacy {
  std::function<std::expected<Check, IoError>(const std::filesystem::path&)> check;
  std::function<std::expected<void, IoError>(const std::filesystem::path&)> make_private;
};

/// `check` and `make_private` above.
Privacy system_privacy();

/// The error text of a folder still not private after the repair, followed
/// by its protection; it carries the kind permission denied.
inline constexpr std::string_view kStillHolds = "could not make the bridge folder private: it still holds ";

}  // namespace platform::private_folder
