#pragma once
// File-system operations the bridge needs. Paths are std::filesystem paths;
// every failure is an IoError value, never an exception.

#include <expected>
#include <filesystem>
#include <optional>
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

/// The path that UTF-8 text names: a folder from the command line, the
/// environment or a file. Every path made from text is made here. Windows
/// widens the text to UTF-16 exactly (a path built from a narrow string would
/// read it in the ANSI code page), invalid UTF-8 as U+FFFD; Linux takes the
/// bytes as they are.
Path path_from_utf8(std::string_view text);

/// The path as UTF-8 text, for messages and files: Linux gives its bytes;
/// Windows converts its UTF-16, an unpaired surrogate as U+FFFD.
std::string path_to_utf8(const Path& path);

/// The path as UTF-8 text, none when it is not Unicode text: bytes that are
/// not UTF-8 on Linux, an unpaired surrogate on Windows.
std::optional<std::string> path_to_utf8_exact(const Path& path);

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

/// `target` with its last extension replaced by ".tmp", or ".tmp" added to
/// a name without one.
inline Path temp_path(const Path& target) {
  Path temp = target;
  temp.replace_extension(".tmp");
  return temp;
}

/// `replace_file` through `temp_path(target)`, `<stem>.tmp` beside it. Every
/// file written whole uses this one temporary name, so a leftover is
/// recognised by its extension alone.
inline Result<void> replace_file(const Path& target, std::string_view bytes) {
  return replace_file(target, temp_path(target), bytes);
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

/// The steps of `replace_file` for one file, taken one by one so that the
/// flushes of several files can overlap: `write` creates and fills the
/// temporary file, `flush` puts its bytes on disk, `rename` closes it and
/// makes it the target. Until the rename the target keeps its old content;
/// a staged file that goes without being renamed removes its temporary file.
/// Each step may run on another thread than the one before it, never two at
/// once.
class StagedFile {
 public:
  /// Deletes a stale `temp` (which must lie in the folder of `target`),
  /// creates `temp` as a new file (mode 0600) and writes `bytes` whole. On
  /// failure `temp` is removed.
  static Result<StagedFile> write(const Path& target, const Path& temp, std::string_view bytes);
  /// `write` through `<stem>.tmp` beside `target` (see `replace_file`).
  static Result<StagedFile> write(const Path& target, std::string_view bytes) {
    return write(target, temp_path(target), bytes);
  }
  StagedFile(StagedFile&& other) noexcept
      : file_(std::move(other.file_)),
        target_(std::move(other.target_)),
        temp_(std::exchange(other.temp_, Path())),
        renamed_(other.renamed_) {}
  StagedFile& operator=(StagedFile&&) = delete;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile() {
    if (temp_.empty() || renamed_) return;
    file_.reset();
    (void)remove_file(temp_);
  }

  const Path& target() const { return target_; }
  /// Flushes the written bytes to disk.
  Result<void> flush();
  /// Closes the temporary file and renames it over the target, replacing an
  /// existing file. The new name is on disk once the target's folder is
  /// flushed (`flush_folder`).
  Result<void> rename();

 private:
  StagedFile(OwnedHandle file, Path target, Path temp)
      : file_(std::move(file)), target_(std::move(target)), temp_(std::move(temp)) {}
  OwnedHandle file_;
  Path target_;
  Path temp_;  // empty once moved from
  bool renamed_ = false;
};

/// Flushes a folder's entries to disk, so that a rename made in it stays
/// after a crash of the machine. Windows writes each rename through at once
/// and has nothing left to do here.
Result<void> flush_folder(const Path& folder);

}  // namespace platform::fs
