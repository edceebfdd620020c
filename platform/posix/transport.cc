#include "platform/transport.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "unix_address.h"

namespace platform::transport {

// A Unix socket has no rights to choose: `purpose` changes nothing.
std::expected<OwnedHandle, ConnectFailure> open_pipe(const std::filesystem::path& path, OpenFor) {
  const std::string& name = path.native();
  const auto address = unix_address(name);
  if (!address) {
    return std::unexpected(
        ConnectFailure{false, false, io_error(IoKind::InvalidInput, "not a usable socket path: " + name)});
  }

  // Non-blocking for the connect alone: a listener with a full queue then
  // answers EAGAIN at once instead of holding the caller.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(ConnectFailure{false, false, io_error_from_errno(errno, "socket")});
  int r;
  do {
    r = ::connect(fd, address->get(), address->size);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    int err = errno;
    ::close(fd);
    ConnectFailure failure{err == EAGAIN, err == EACCES || err == EPERM, io_error_from_errno(err, "connect " + name)};
    // A socket file that nobody serves any more is as good as no socket.
    if (err == ECONNREFUSED) failure.error.kind = IoKind::NotFound;
    return std::unexpected(std::move(failure));
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(ConnectFailure{false, false, io_error_from_errno(err, "fcntl")});
  }
  return OwnedHandle(fd);
}

}  // namespace platform::transport
