#include "platform/posix/unix_socket.h"

#include "owned_fd.h"
#include "unix_address.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/fs.h"
#include "platform/transport.h"

namespace platform::unix_socket {

namespace {

std::unexpected<IoError> fail(std::string_view what, const Path& path, int err = errno) {
  return std::unexpected(io_error_from_errno(err, std::string(what) + " " + path.string()));
}


}  // namespace

std::optional<Path> runtime_dir() {
  const char* value = std::getenv("XDG_RUNTIME_DIR");
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return Path(value);
}

Result<void> owner_only_folder(const Path& dir) {
  if (auto made = fs::create_dirs(dir, 0700); !made) return made;
  // Examined through a descriptor opened without following a link, so the
  // folder checked is the folder named.
  OwnedFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder.get() < 0) return fail("open", dir);
  struct stat st{};
  if (::fstat(folder.get(), &st) != 0) return fail("stat", dir);
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return std::unexpected(io_error(IoKind::PermissionDenied,
                                    "the folder " + dir.string() + " is open to other users"));
  }
  return {};
}

void BoundPath::remove() {
  if (!std::exchange(armed_, false)) return;
  struct stat st{};
  if (::lstat(path_.c_str(), &st) != 0) return;
  if (!S_ISSOCK(st.st_mode) || st.st_dev != device_ || st.st_ino != inode_) return;
  ::unlink(path_.c_str());
}

Result<Listening> listen(const Path& path, std::filesystem::perms mode, int backlog) {
  const std::string& name = path.native();
  const auto address = unix_address(name);
  if (!address) return std::unexpected(io_error(IoKind::InvalidInput, "not a usable socket path: " + name));

  OwnedFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return fail("create a socket for", path);
  // bind never replaces an existing file: it fails with EADDRINUSE.
  if (::bind(sock.get(), address->get(), address->size) != 0) {
    if (errno == EADDRINUSE) {
      return std::unexpected(io_error(IoKind::AlreadyExists, "something exists already at " + name));
    }
    return fail("bind", path);
  }
  struct stat st{};
  if (::lstat(name.c_str(), &st) != 0) {
    const int err = errno;
    return fail("stat", path, err);
  }
  BoundPath bound(path, st.st_dev, st.st_ino);
  // Until listen, a connect is refused; so the file's final mode is set
  // before anyone can reach the socket through it. The mode is set on what
  // is at the path itself, never through a symbolic link put there since.
  if (::fchmodat(AT_FDCWD, name.c_str(), static_cast<mode_t>(mode) & 07777, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail("set the mode of", path);
  }
  if (::listen(sock.get(), backlog) != 0) return fail("listen on", path);
  return Listening{std::move(sock), std::move(bound)};
}

bool remove_dead_socket(const Path& path, std::chrono::seconds min_age) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) return false;
  timespec now{};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
  const auto age = std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec) -
                   (std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  if (age < min_age) return false;
  auto connected = transport::open_pipe(path);
  if (connected) return false;
  if (connected.error().error.code != ECONNREFUSED) return false;
  // Only the file that was examined goes, not one put in its place since.
  struct stat again{};
  if (::lstat(path.c_str(), &again) != 0 || again.st_dev != st.st_dev || again.st_ino != st.st_ino) return false;
  return ::unlink(path.c_str()) == 0;
}

Result<Output> output_state(local::Stream& stream) {
  const int handle = stream.native_handle();
  int unread = 0;
  if (::ioctl(handle, SIOCOUTQ, &unread) != 0) {
    return std::unexpected(io_error_from_errno(errno, "ask for the unread output"));
  }
  if (unread > 0) return Output::Unread;
  // Everything written has left the peer's queue: read by the peer, or
  // thrown away because it closed first. The kernel marks the second case
  // with a connection reset before it empties the queue.
  int error = 0;
  socklen_t length = sizeof(error);
  if (::getsockopt(handle, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
    return std::unexpected(io_error_from_errno(errno, "ask for the socket's error"));
  }
  if (error == ECONNRESET || error == EPIPE) return Output::Lost;
  if (error != 0) return std::unexpected(io_error_from_errno(error, "socket"));
  return Output::Read;
}

}  // namespace platform::unix_socket
