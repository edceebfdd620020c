#include "platform/posix/display_access.h"

#include "owned_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <functional>

#include "platform/fs.h"

namespace platform::display_access {

namespace {

constexpr const char* kAclName = "system.posix_acl_access";

// Permission bits of the two entries: the folder is only searched, the
// socket is connected to (which needs write) and read.
constexpr std::uint16_t kFolderPerm = 1;
constexpr std::uint16_t kSocketPerm = 6;


// The attribute calls go through /proc/self/fd, which reaches the object the
// descriptor holds; this works for a socket opened with O_PATH, where the
// f*xattr calls do not.
std::string proc_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

Result<std::vector<AclEntry>> read_acl_fd(int fd, const struct stat& st) {
  auto path = proc_path(fd);
  std::string value(256, '\0');
  for (;;) {
    ssize_t n = ::getxattr(path.c_str(), kAclName, value.data(), value.size());
    if (n >= 0) {
      value.resize(static_cast<std::size_t>(n));
      break;
    }
    if (errno == ENODATA) return acl_from_mode(st.st_mode);
    if (errno != ERANGE) return std::unexpected(io_error_from_errno(errno, "read an access list"));
    ssize_t size = ::getxattr(path.c_str(), kAclName, nullptr, 0);
    if (size < 0) return std::unexpected(io_error_from_errno(errno, "read an access list"));
    value.assign(static_cast<std::size_t>(size) + 64, '\0');
  }
  auto entries = parse_acl(value);
  if (!entries) return std::unexpected(io_error(IoKind::InvalidData, "an access list that cannot be read"));
  return *entries;
}

Result<void> write_acl_fd(int fd, const std::vector<AclEntry>& entries) {
  auto path = proc_path(fd);
  auto value = encode_acl(entries);
  if (::setxattr(path.c_str(), kAclName, value.data(), value.size(), 0) < 0) {
    return std::unexpected(io_error_from_errno(errno, "write an access list"));
  }
  return {};
}

Result<struct stat> stat_fd(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) < 0) return std::unexpected(io_error_from_errno(errno, "examine a display file"));
  return st;
}

// Rewrites the access list of the object behind `fd` with `edit`, only when
// that changes it.
template <class Edit>
Result<void> edit_acl(int fd, const struct stat& st, Edit edit) {
  auto entries = read_acl_fd(fd, st);
  if (!entries) return std::unexpected(entries.error());
  auto changed = edit(*entries);
  if (changed == *entries) return {};
  return write_acl_fd(fd, changed);
}

// The runtime folder, opened without following a symbolic link.
Result<int> open_folder(const Display& display) {
  int fd = ::open(display.runtime_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io_error_from_errno(errno, "open the display's folder"));
  return fd;
}

// The Wayland socket in the folder `dir`, which must be a socket owned by the
// folder's owner (a symbolic link, or a file put there by someone else, is
// refused so that the entry can only ever land on the person's own socket).
Result<int> open_socket(int dir, const struct stat& dir_st, const Display& display) {
  if (display.wayland_socket.empty() || display.wayland_socket.find('/') != std::string::npos ||
      display.wayland_socket == "." || display.wayland_socket == "..") {
    return std::unexpected(io_error(IoKind::NotFound, "the display has no Wayland socket"));
  }
  int fd = ::openat(dir, display.wayland_socket.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io_error_from_errno(errno, "open the display's socket"));
  struct stat st{};
  if (::fstat(fd, &st) < 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(io_error_from_errno(err, "examine the display's socket"));
  }
  if (!S_ISSOCK(st.st_mode) || st.st_uid != dir_st.st_uid) {
    ::close(fd);
    return std::unexpected(
        io_error(IoKind::PermissionDenied, "the display's socket is not a socket of the folder's owner"));
  }
  return fd;
}

template <class Edit>
Result<void> edit_display(const Display& display, bool need_socket, Edit folder_edit, Edit socket_edit) {
  auto dir = open_folder(display);
  if (!dir) return std::unexpected(dir.error());
  OwnedFd dir_fd(*dir);
  auto dir_st = stat_fd(dir_fd.get());
  if (!dir_st) return std::unexpected(dir_st.error());
  // The socket is found before anything changes, so a grant without a socket
  // to reach leaves the folder as it was.
  auto socket = open_socket(dir_fd.get(), *dir_st, display);
  if (!socket && need_socket) {
    // A display reached only through X needs no entry here: the X server
    // keeps its own list of who may connect.
    if (display.wayland_socket.empty() && !display.x_display.empty()) return {};
    return std::unexpected(socket.error());
  }
  OwnedFd socket_fd(socket ? *socket : -1);
  if (auto done = edit_acl(dir_fd.get(), *dir_st, folder_edit); !done) return done;
  if (socket_fd.get() < 0) return {};
  auto socket_st = stat_fd(socket_fd.get());
  if (!socket_st) return std::unexpected(socket_st.error());
  return edit_acl(socket_fd.get(), *socket_st, socket_edit);
}

bool starts_with_wayland(std::string_view name, std::uint32_t& number) {
  constexpr std::string_view prefix = "wayland-";
  if (!name.starts_with(prefix) || name.size() == prefix.size()) return false;
  auto digits = name.substr(prefix.size());
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  return ec == std::errc() && end == digits.data() + digits.size();
}

bool is_plain_file(const std::filesystem::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The authority file of user `uid`'s X display; see find_session_display.
std::optional<std::filesystem::path> find_x_authority(const std::filesystem::path& runtime_dir, std::uint32_t uid) {
  if (auto managed = runtime_dir / "gdm" / "Xauthority"; is_plain_file(managed)) return managed;
  std::vector<char> buffer(16384);
  struct passwd entry{};
  struct passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    if (auto home = std::filesystem::path(found->pw_dir) / ".Xauthority"; is_plain_file(home)) return home;
  }
  return std::nullopt;
}

}  // namespace

Result<std::vector<AclEntry>> read_acl(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io_error_from_errno(errno, "open " + path.string()));
  OwnedFd holder(fd);
  auto st = stat_fd(fd);
  if (!st) return std::unexpected(st.error());
  return read_acl_fd(fd, *st);
}

Result<void> grant(const Display& display, std::uint32_t uid) {
  using Entries = std::vector<AclEntry>;
  return edit_display(
      display, true, std::function<Entries(Entries)>([uid](Entries e) { return with_user(e, uid, kFolderPerm); }),
      std::function<Entries(Entries)>([uid](Entries e) { return with_user(e, uid, kSocketPerm); }));
}

Result<void> revoke(const Display& display, std::uint32_t uid) {
  using Entries = std::vector<AclEntry>;
  auto remove = std::function<Entries(Entries)>([uid](Entries e) { return without_user(e, uid); });
  return edit_display(display, false, remove, remove);
}

std::optional<std::filesystem::path> find_session_cgroup(std::uint32_t session_id,
                                                         const std::filesystem::path& sessions_dir,
                                                         const std::filesystem::path& cgroup_root) {
  auto text = fs::read_file(sessions_dir / std::to_string(session_id));
  if (!text) return std::nullopt;
  auto record = parse_session_record(*text);
  // The scope comes from a file root wrote, but it still names a path: only
  // one plain component of the expected form is taken.
  const std::string& scope = record.scope;
  if (!record.uid || !scope.starts_with("session-") || !scope.ends_with(".scope") ||
      scope.find('/') != std::string::npos || scope.find("..") != std::string::npos) {
    return std::nullopt;
  }
  auto procs = cgroup_root / "user.slice" / ("user-" + std::to_string(*record.uid) + ".slice") / scope / "cgroup.procs";
  struct stat st{};
  if (::lstat(procs.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return procs;
}

Result<Display> find_session_display(std::uint32_t session_id, const std::filesystem::path& sessions_dir,
                                     const std::filesystem::path& runtime_base) {
  auto text = fs::read_file(sessions_dir / std::to_string(session_id));
  if (!text) return std::unexpected(text.error());
  auto record = parse_session_record(*text);
  if (!record.uid) return std::unexpected(io_error(IoKind::InvalidData, "the login session names no user"));
  if (record.remote) return std::unexpected(io_error(IoKind::NotFound, "the login session is a remote one"));

  Display display;
  display.runtime_dir = runtime_base / std::to_string(*record.uid);
  display.x_display = record.x_display;
  int dir = ::open(display.runtime_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir >= 0) {
    if (DIR* listing = ::fdopendir(dir)) {
      std::optional<std::uint32_t> lowest;
      while (dirent* entry = ::readdir(listing)) {
        std::uint32_t number = 0;
        if (!starts_with_wayland(entry->d_name, number) || (lowest && *lowest <= number)) continue;
        struct stat st{};
        if (::fstatat(dir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode) &&
            st.st_uid == *record.uid) {
          lowest = number;
          display.wayland_socket = entry->d_name;
        }
      }
      ::closedir(listing);
    } else {
      ::close(dir);
    }
  }
  if (display.wayland_socket.empty() && display.x_display.empty()) {
    return std::unexpected(io_error(IoKind::NotFound, "the login session has no display"));
  }
  display.user = record.uid;
  if (!display.x_display.empty()) display.x_authority = find_x_authority(display.runtime_dir, *record.uid);
  return display;
}

}  // namespace platform::display_access
