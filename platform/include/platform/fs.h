#pragma once
// File-system operations the bridge needs. Paths are std::filesystem paths;
// every failure is an IoError value, never an exception.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/handle.h"
#include "platform/io_error.h"

namespace platform::fs {

using Path = std::filesystem::path;
template <class T>
using Result = std::expected<T, IoError>;

/// The whole content of a regular file (a symbolic link to one is followed).
/// NotFound when it does not exist; a folder gives an error too, and anything
/// else that is not a regular file (a FIFO, a device) gives InvalidInput
/// without waiting on it.
Result<std::string> read_file(const Path& path);

/// Creates or truncates `path` and writes `bytes` in one plain write.
Result<void> write_file(const Path& path, std::string_view bytes);

/// Replaces `target` atomically through `temp` (which must lie in the same
/// folder): a stale `temp` is deleted, `temp` is created as a new file (mode
/// 0600), written whole, flushed to disk, closed and renamed over `target`;
/// then the folder is flushed. On failure `target` is unchanged and `temp`
/// is removed.
Result<void> replace_file(const Path& target, const Path& temp, std::string_view bytes);

/// `replace_file` through `<stem>.tmp` beside `target`: the target's last
/// extension replaced by ".tmp", or ".tmp" added to a name without one. Every
/// file written whole uses this one temporary name, so a leftover is
/// recognised by its extension alone.
inline Result<void> replace_file(const Path& target, std::string_view bytes) {
  Path temp = target;
  temp.replace_extension(".tmp");
  return replace_file(target, temp, bytes);
}

/// Creates `path` and any missing parents; new folders get `mode`. An
/// existing folder is not an error.
Result<void> create_dirs(const Path& path, unsigned mode = 0700);

struct DirEntry {
  std::string name;   // the file name without its folder
  bool regular = false;  // a regular file (symlinks are not followed)
};

/// The entries of a folder, without "." and "..", in no particular order.
Result<std::vector<DirEntry>> list_dir(const Path& path);

/// An open folder whose files are read by name, relative to it: the folder
/// is looked up once, and each file then costs its own open, stat, read and
/// close. Closed when it goes.
class Folder {
 public:
  /// NotFound when there is no such folder.
  static Result<Folder> open(const Path& path);
  Folder(Folder&& other) noexcept = default;
  Folder& operator=(Folder&& other) noexcept = default;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  const Path& path() const { return path_; }
  /// The folder's entries, as `list_dir` gives them.
  Result<std::vector<DirEntry>> list() const;
  /// The file `name` of the folder, as `read_file` reads it.
  Result<std::string> read(std::string_view name) const;

 private:
  Folder(OwnedHandle handle, Path path) : handle_(std::move(handle)), path_(std::move(path)) {}
  OwnedHandle handle_;
  Path path_;
};

/// Renames `from` over `to`, replacing an existing file.
Result<void> rename(const Path& from, const Path& to);

/// Renames `from` to `to` only when `to` does not exist (AlreadyExists otherwise).
Result<void> rename_new(const Path& from, const Path& to);

/// Deletes a file. NotFound when it is not there.
Result<void> remove_file(const Path& path);

/// Whether something (of any type) exists at `path`; false on any error.
bool exists(const Path& path);

}  // namespace platform::fs
