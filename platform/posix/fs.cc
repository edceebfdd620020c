#include "platform/fs.h"

#include "owned_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform::fs {

namespace {

std::unexpected<IoError> fail(std::string_view what, const Path& path, int err = errno) {
  return std::unexpected(io_error_from_errno(err, std::string(what) + " " + path.string()));
}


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
  OwnedFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return fail("open folder", dir);
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return fail("flush folder", dir);
  return {};
}

}  // namespace

Result<std::string> read_file(const Path& path) {
  // Opened without blocking, so that a FIFO (or a device) under a file's name
  // cannot hold the caller in open() waiting for a writer; only a regular
  // file is read, in blocking mode again.
  OwnedFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return fail("open", path);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return fail("stat", path);
  if (S_ISDIR(st.st_mode)) return fail("read", path, EISDIR);
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(io_error(IoKind::InvalidInput, "read " + path.string() + ": not a regular file"));
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return fail("read", path);
  std::string out;
  if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("read", path);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Result<void> write_file(const Path& path, std::string_view bytes) {
  OwnedFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (fd.get() < 0) return fail("create", path);
  if (auto r = write_all(fd.get(), bytes, path); !r) return r;
  if (fd.close() != 0) return fail("close", path);
  return {};
}

Result<void> replace_file(const Path& target, const Path& temp, std::string_view bytes) {
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return fail("remove", temp);
  OwnedFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) return fail("create", temp);
  auto undo = [&](std::unexpected<IoError> e) {
    ::unlink(temp.c_str());
    return e;
  };
  if (auto r = write_all(fd.get(), bytes, temp); !r) return undo(std::unexpected(r.error()));
  if (::fsync(fd.get()) != 0) return undo(fail("flush", temp));
  if (fd.close() != 0) return undo(fail("close", temp));
  if (::rename(temp.c_str(), target.c_str()) != 0) return undo(fail("rename", temp));
  return sync_dir(target.parent_path());
}

Result<void> replace_file(const Path& target, std::string_view bytes) {
  Path temp = target;
  temp.replace_extension(".tmp");
  return replace_file(target, temp, bytes);
}

Result<void> create_dirs(const Path& path, unsigned mode) {
  if (path.empty()) return {};
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail("create folder", path, ENOTDIR);
  }
  if (errno != ENOENT) return fail("create folder", path);
  Path parent = path.parent_path();
  if (!parent.empty() && parent != path) {
    if (auto r = create_dirs(parent, mode); !r) return r;
  }
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
    return fail("create folder", path);
  }
  return {};
}

Result<std::vector<DirEntry>> list_dir(const Path& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return fail("list", path);
  std::vector<DirEntry> out;
  for (;;) {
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
  int err = errno;
  ::closedir(dir);
  if (err != 0) return fail("list", path, err);
  return out;
}

Result<void> rename(const Path& from, const Path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail("rename", from);
  return {};
}

Result<void> rename_new(const Path& from, const Path& to) {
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
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace platform::fs
