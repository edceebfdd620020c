/*
 * Serves and reaches local services over Unix stream sockets guarded by a lock file. listen_first
 * takes an exclusive flock on the socket's .lock file. listen_locked then removes a stale socket,
 * listens with the given mode and optional group, and returns a Listener holding the lock, the
 * descriptor and a trace that removes the socket file. make_root_folder adjusts a root-owned
 * folder for a group. request_line connects, checks the server's uid, sends one request and reads
 * a newline-ended answer, all under one deadline.
 */
#include "platform/posix/service_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "owned_fd.h"
#include "socket_peer.h"
#include "unix_address.h"
#include "platform/posix/unix_socket.h"
#include "platform/posix/walled.h"
#include "platform/walled.h"

namespace platform::service_socket {

namespace {

std::unexpected<IoError> fail(std::string_view what, const Path& path, int err = errno) {
  return std::unexpected(io_error_from_errno(err, std::string(what) + " " + path.string()));
}

using Clock = std::chrono::steady_clock;

// Waits until `fd` is ready for `events` or the deadline passes.
Result<void> wait_for(int fd, short events, Clock::time_point deadline, const Path& path) {
  // The time left is recomputed on each pass, so EINTR retries never run past the deadline. A poll
  // that times out with 0 ready loops once more and then fails on the recheck.
  for (;;) {
    // duration_cast truncates, so under one millisecond left counts as expired.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::unexpected(io_error(IoKind::TimedOut, "no answer from " + path.string() + " in time"));
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left));
    if (n > 0) return {};
    if (n < 0 && errno != EINTR) return fail("wait for", path);
  }
}

}  // namespace

Path lock_path(const Path& socket) {
  Path lock = socket;
  // Example: /run/x.sock gives /run/x.sock.lock. += extends the name instead of adding a path
  // part.
  lock += ".lock";
  return lock;
}

Result<OwnedHandle> take_lock(const Path& socket) {
  const Path lock_file = lock_path(socket);
  OwnedFd lock(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (lock.get() < 0) return fail("open the lock file", lock_file);
  // LOCK_NB makes a held lock fail at once with EWOULDBLOCK, reported as AlreadyExists. The lock
  // lasts as long as the returned handle stays open.
  while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK)
      return std::unexpected(io_error(IoKind::AlreadyExists, "another instance serves " + socket.string()));
    return fail("lock", lock_file);
  }
  return lock;
}

Result<Listener> listen_first(const Path& socket, unsigned mode, std::optional<std::uint32_t> group, int backlog) {
  auto lock = take_lock(socket);
  if (!lock) return std::unexpected(lock.error());
  return listen_locked(std::move(*lock), socket, mode, group, backlog);
}

Result<Listener> listen_locked(OwnedHandle lock, const Path& socket, unsigned mode, std::optional<std::uint32_t> group,
                               int backlog) {
  // Holding the lock, whatever socket is at the path was left by an
  // instance that ended: it goes. Anything else stays, and the start fails.
  struct stat st{};
  // lstat judges the path itself, so a symbolic link is neither followed nor removed but refused
  // as not a socket.
  if (::lstat(socket.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode))
      return std::unexpected(io_error(IoKind::AlreadyExists, "not a socket, left alone: " + socket.string()));
    // ENOENT means the socket vanished in the meantime, which is the result wanted anyway.
    if (::unlink(socket.c_str()) != 0 && errno != ENOENT) return fail("remove the stale socket", socket);
  } else if (errno != ENOENT) {
    return fail("stat", socket);
  }

  auto listening = unix_socket::listen(socket, static_cast<std::filesystem::perms>(mode), backlog);
  if (!listening) return std::unexpected(listening.error());
  Listener listener;
  // The Listener owns the lock, trace and handle before the group change, so an early return below
  // still releases all three.
  listener.lock_ = std::move(lock);
  listener.path_ = listening->path.path();
  listener.socket_file_ = EndpointTrace([bound = std::move(listening->path)]() mutable { bound.remove(); });
  listener.handle_ = std::move(listening->handle);
  // On failure the listener closes the socket and removes its file.
  if (group && ::lchown(socket.c_str(), static_cast<uid_t>(-1), *group) != 0) return fail("set the group of", socket);
  return listener;
}

Result<void> make_root_folder(const Path& dir, std::uint32_t group) {
  // An entry that already exists passes here and is judged below on the opened descriptor.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail("create the folder", dir);
  OwnedFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    // O_NOFOLLOW gives ELOOP for a symbolic link, and O_DIRECTORY gives ENOTDIR for other
    // non-folders. Both are refused without being changed.
    if (errno == ELOOP || errno == ENOTDIR) {
      return std::unexpected(io_error(IoKind::PermissionDenied, "not a folder, left alone: " + dir.string()));
    }
    return fail("open the folder", dir);
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return fail("stat", dir);
  // Only a root-owned folder is adjusted. A folder that already exists with another owner is left
  // untouched.
  if (st.st_uid != 0) {
    return std::unexpected(io_error(IoKind::PermissionDenied, "a folder not owned by root, left alone: " + dir.string()));
  }
  if (::fchown(fd.get(), 0, group) != 0) return fail("set the group of", dir);
  // The final mode 0750 lets the chosen group list and enter the folder but not write in it.
  if (::fchmod(fd.get(), 0750) != 0) return fail("set the mode of", dir);
  return {};
}

Result<std::string> request_line(const Path& socket, std::string_view request, std::uint32_t peer_uid,
                                 std::chrono::milliseconds timeout, std::size_t max_answer) {
  const auto deadline = Clock::now() + timeout;
  // A path that does not fit sun_path, or that holds a NUL, is refused here.
  const auto address = unix_address(socket.native());
  if (!address) return std::unexpected(io_error(IoKind::InvalidInput, "not a usable socket path: " + socket.string()));
  OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return fail("create a socket for", socket);
  // The socket is non-blocking, so the connect, send and receive below are all bounded by the one
  // deadline.
  if (::connect(fd.get(), address->get(), address->size) != 0) {
    // A local socket whose queue of waiting clients is full refuses at once
    // (EAGAIN); only a connection in progress is waited for.
    if (errno != EINPROGRESS) return fail("connect to", socket);
    if (auto ready = wait_for(fd.get(), POLLOUT, deadline, socket); !ready) return std::unexpected(ready.error());
    int err = 0;
    socklen_t size = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &size) != 0) return fail("connect to", socket);
    // SO_ERROR holds the result of the finished connect: 0 means connected.
    if (err != 0) return fail("connect to", socket, err);
  }

  auto uid = walled::socket_peer_uid(fd.get());
  if (!uid) return std::unexpected(uid.error());
  // The peer's uid is checked before any request byte is sent, so a socket bound by another user
  // never receives the request.
  if (*uid != peer_uid)
    return std::unexpected(io_error(IoKind::PermissionDenied, socket.string() + " is served by uid " +
                                                                  std::to_string(*uid) + ", not " +
                                                                  std::to_string(peer_uid)));

  while (!request.empty()) {
    // MSG_NOSIGNAL turns a closed peer into EPIPE instead of SIGPIPE.
    const ssize_t n = ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      request.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    // EAGAIN means the send buffer is full, so the loop waits for room within the deadline.
    if (errno != EAGAIN) return fail("write to", socket);
    if (auto ready = wait_for(fd.get(), POLLOUT, deadline, socket); !ready) return std::unexpected(ready.error());
  }

  std::string answer;
  for (;;) {
    char buffer[512];
    const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (n > 0) {
      answer.append(buffer, static_cast<std::size_t>(n));
      const std::size_t end = answer.find('\n');
      // Example: with max_answer 100, "ok\n" returns "ok", and a newline at index 100 is still
      // accepted, but 101 bytes without one fail. Bytes after the newline are dropped.
      if (end != std::string::npos && end <= max_answer) return answer.substr(0, end);
      if (answer.size() > max_answer)
        return std::unexpected(io_error(IoKind::InvalidData, "answer too long from " + socket.string()));
      continue;
    }
    // End of stream before any newline means no complete answer arrived.
    if (n == 0) return std::unexpected(io_error(IoKind::InvalidData, socket.string() + " closed before its answer"));
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return fail("read from", socket);
    if (auto ready = wait_for(fd.get(), POLLIN, deadline, socket); !ready) return std::unexpected(ready.error());
  }
}

}  // namespace platform::service_socket
