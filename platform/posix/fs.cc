/*
 * Implements the file system layer with raw POSIX calls, turning each failing errno into an
 * IoError that names the operation and the path. Reads go through read_at, which takes only
 * regular files and sizes its buffer by fstat. Listings go through list_open, which both list_dir
 * and Folder use. replace_file stages the bytes in a temporary file through StagedFile, then
 * flushes that file, renames it over the target and flushes the parent folder, in that order.
 * Paths are raw bytes, converted to text without change.
 */
#include "platform/fs.h"

#include "owned_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/unicode.h"

namespace platform::fs {

namespace {

// The default err reads errno at the call, so fail must be called before anything else that may
// change errno.
std::unexpected<IoError> fail(std::string_view what, const Path& path, int err = errno) {
  return std::unexpected(io_error_from_errno(err, std::string(what) + " " + path.string()));
}


// write() may write fewer bytes than asked, so each pass drops the written prefix and loops; EINTR
// retries.
Result<void> write_all(int fd, std::string_view bytes, const Path& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", path);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> sync_dir(const Path& dir) {
  // An empty path is the current folder, as the parent_path() of a bare file name is empty.
  OwnedFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return fail("open folder", dir);
  // EINVAL is tolerated: some file systems cannot fsync a folder.
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return fail("flush folder", dir);
  return {};
}

// Reads the file `name` relative to the folder `dir` (AT_FDCWD: the current
// one) in four calls: open, stat, one read of a byte more than the size, and
// close. It is opened without blocking, so that a FIFO (or a device) under a
// file's name cannot hold the caller in open() waiting for a writer; only a
// regular file is read, and for one the flag changes nothing, so it is left
// set. A read shorter than asked is the end of a regular file; a file that
// grew since the stat is read on.
Result<std::string> read_at(int dir, const char* name, const Path& path) {
  OwnedFd fd(::openat(dir, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return fail("open", path);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return fail("stat", path);
  if (S_ISDIR(st.st_mode)) return fail("read", path, EISDIR);
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(io_error(IoKind::InvalidInput, "read " + path.string() + ": not a regular file"));
  }
  // One byte more than the size, so a full buffer shows the file grew: a 10-byte file gets 11
  // bytes, reads 10, and stops; a size of 0 starts at 1 byte.
  std::string out(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0) + 1, '\0');
  std::size_t got = 0;
  for (;;) {
    ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("read", path);
    }
    got += static_cast<std::size_t>(n);
    if (got < out.size()) break;
    // The buffer filled, so the file grew since the stat; double it (11 becomes 22) and read on.
    out.resize(out.size() * 2);
  }
  out.resize(got);
  return out;
}

// Lists an opened folder and closes it.
Result<std::vector<DirEntry>> list_open(DIR* dir, const Path& path) {
  std::vector<DirEntry> out;
  for (;;) {
    // readdir returns null both at the end and on error; only a nonzero errno tells them apart.
    errno = 0;
    struct dirent* e = ::readdir(dir);
    if (e == nullptr) break;
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    bool regular = false;
    if (e->d_type == DT_REG) {
      regular = true;
    } else if (e->d_type == DT_UNKNOWN) {
      struct stat st{};
      regular = ::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
    }
    out.push_back(DirEntry{std::string(name), regular});
  }
  // Saved before closedir, which may change errno.
  int err = errno;
  ::closedir(dir);
  if (err != 0) return fail("list", path, err);
  return out;
}

}  // namespace

Result<std::string> read_file(const Path& path) { return read_at(AT_FDCWD, path.c_str(), path); }

Result<void> write_file(const Path& path, std::string_view bytes) {
  // An existing file is truncated in place; a new one gets 0600, less the umask.
  OwnedFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (fd.get() < 0) return fail("create", path);
  if (auto r = write_all(fd.get(), bytes, path); !r) return r;
  // close() is checked, as a deferred write error may show only there.
  if (fd.close() != 0) return fail("close", path);
  return {};
}

Result<void> replace_file(const Path& target, const Path& temp, std::string_view bytes) {
  auto staged = StagedFile::write(target, temp, bytes);
  if (!staged) return std::unexpected(staged.error());
  // fsync before the rename, so the new name never points at unwritten data; the folder flush
  // after it makes the rename itself durable.
  if (auto r = staged->flush(); !r) return r;
  if (auto r = staged->rename(); !r) return r;
  return flush_folder(target.parent_path());
}

Result<StagedFile> StagedFile::write(const Path& target, const Path& temp, std::string_view bytes) {
  // A leftover temporary file is removed first, so O_EXCL below fails only on a file made in
  // between; O_EXCL also refuses a symbolic link at temp.
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return fail("remove", temp);
  OwnedFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) return fail("create", temp);
  StagedFile staged(std::move(fd), target, temp);
  if (auto r = write_all(staged.file_.get(), bytes, temp); !r) return std::unexpected(r.error());
  return staged;
}

Result<void> StagedFile::flush() {
  if (::fsync(file_.get()) != 0) return fail("flush", temp_);
  return {};
}

Result<void> StagedFile::rename() {
  // A close failure stops before the rename, leaving the target as it was.
  if (file_.close() != 0) return fail("close", temp_);
  if (::rename(temp_.c_str(), target_.c_str()) != 0) return fail("rename", temp_);
  renamed_ = true;
  return {};
}

Result<void> flush_folder(const Path& folder) { return sync_dir(folder); }

Result<void> create_dirs(const Path& path, unsigned mode) {
  if (path.empty()) return {};
  struct stat st{};
  // stat follows links, so a symbolic link to a folder counts as an existing folder.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail("create folder", path, ENOTDIR);
  }
  if (errno != ENOENT) return fail("create folder", path);
  Path parent = path.parent_path();
  // parent != path stops at the root, whose parent is itself; /a/b makes /a first, then /a/b.
  if (!parent.empty() && parent != path) {
    if (auto r = create_dirs(parent, mode); !r) return r;
  }
  // EEXIST is tolerated: another process may create the folder between the stat and mkdir.
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
    return fail("create folder", path);
  }
  return {};
}

Result<std::vector<DirEntry>> list_dir(const Path& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return fail("list", path);
  return list_open(dir, path);
}

Result<Folder> Folder::open(const Path& path) {
  OwnedHandle fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return fail("open folder", path);
  return Folder(std::move(fd), path);
}

Result<std::vector<DirEntry>> Folder::list() const {
  // A descriptor of its own, so that every listing starts at the top.
  OwnedFd fd(::openat(handle_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return fail("list", path_);
  DIR* dir = ::fdopendir(fd.get());
  if (dir == nullptr) return fail("list", path_);
  // The DIR stream now owns the descriptor and list_open closes it; without release it would be
  // closed twice.
  fd.release();
  return list_open(dir, path_);
}

Result<std::string> Folder::read(std::string_view name) const {
  const std::string file(name);
  return read_at(handle_.get(), file.c_str(), path_ / file);
}

Result<void> rename(const Path& from, const Path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail("rename", from);
  return {};
}

Result<void> rename_new(const Path& from, const Path& to) {
  // RENAME_NOREPLACE fails with EEXIST instead of replacing an existing target, with no gap
  // between check and rename.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    return fail("rename", from);
  }
  return {};
}

Result<void> remove_file(const Path& path) {
  if (::unlink(path.c_str()) != 0) return fail("remove", path);
  return {};
}

bool exists(const Path& path) {
  struct stat st{};
  // lstat, so a dangling symbolic link still counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

// Linux paths are bytes: text and path are the same bytes.
Path path_from_utf8(std::string_view text) { return Path(std::string(text)); }

// The raw bytes, which may not be valid UTF-8; path_to_utf8_exact checks them.
std::string path_to_utf8(const Path& path) { return path.native(); }

std::optional<std::string> path_to_utf8_exact(const Path& path) {
  if (!unicode::is_valid_utf8(path.native())) return std::nullopt;
  return path.native();
}

}  // namespace platform::fs
