#pragma once
#ifdef _WIN32
#error "platform/posix/service_socket.h is Linux-only"
#endif
// The service's listening sockets and its one-line requests to another
// service.
//
// Only one instance of the service may serve a socket. An exclusive lock on
// a lock file beside the socket ("<socket>.lock") decides which: the process
// that holds it is the first instance and may replace a socket file left
// behind by one that ended; a second instance finds the lock held and fails
// without touching the socket. The lock lasts as long as the listener.
//
// Modes: `broker.sock` is 0666 (every person may connect; the broker decides
// by the peer's credentials), `consent.sock` is 0660 with the approval
// window account's group (and the broker checks the peer's uid too). The
// folder holding them must let those callers in (0755).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/endpoint_trace.h"
#include "platform/handle.h"
#include "platform/io_error.h"

namespace platform::service_socket {

using Path = std::filesystem::path;
template <class T>
using Result = std::expected<T, IoError>;

inline constexpr unsigned kBrokerSocketMode = 0666;
inline constexpr unsigned kConsentSocketMode = 0660;

/// The lock file of the socket at `socket`: the same path with ".lock" added.
Path lock_path(const Path& socket);

/// A listening socket that is the service's first instance. Holds the lock
/// while it lives; removes its socket file when destroyed (only while the
/// path still names the socket it made). Move-only.
class Listener {
 public:
  Listener() = default;
  Listener(Listener&& other) noexcept
      : lock_(std::move(other.lock_)), path_(std::move(other.path_)), socket_file_(std::move(other.socket_file_)),
        handle_(std::move(other.handle_)) {}
  Listener& operator=(Listener&& other) noexcept {
    if (this != &other) {
      reset();
      lock_ = std::move(other.lock_);
      path_ = std::move(other.path_);
      socket_file_ = std::move(other.socket_file_);
      handle_ = std::move(other.handle_);
    }
    return *this;
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener() { reset(); }

  /// Hands the listening handle (non-blocking, close-on-exec) to the caller,
  /// for an acceptor (`unix_socket::adopt_acceptor`); the lock and the socket
  /// file stay with the listener. Later calls give an empty handle.
  OwnedHandle release_handle() { return std::move(handle_); }
  const Path& path() const { return path_; }

 private:
  friend Result<Listener> listen_locked(OwnedHandle, const Path&, unsigned, std::optional<std::uint32_t>, int);
  void reset() {
    handle_.reset();
    // The socket file goes while the lock is still held, so a new instance
    // never loses its fresh socket to this one.
    socket_file_.remove();
    lock_.reset();
  }

  OwnedHandle lock_;
  Path path_;
  // Removes the socket file, only while the path still names the socket
  // this listener made.
  EndpointTrace socket_file_;
  OwnedHandle handle_;
};

/// Makes `dir` a folder only root can write, for a root service's socket:
/// created with mode 0700 when missing (its parent must exist), then, through
/// a descriptor opened without following a symbolic link, owned by root with
/// group `group` and mode 0750, so that `group` can reach the socket inside
/// and no one but root can put anything there. A symbolic link, or anything
/// at `dir` that is not a folder owned by root, is left as it is and fails
/// with kind permission denied.
Result<void> make_root_folder(const Path& dir, std::uint32_t group);

/// Takes the lock of `socket`, which makes the caller its first instance:
/// the lock file's handle, held until it is closed. Fails with kind already
/// exists when another process holds it (another instance serves the
/// socket); else with the system's error (a missing folder, say). Nothing
/// at the socket's own path is touched.
Result<OwnedHandle> take_lock(const Path& socket);

/// Listens at `socket`, holding its `lock` (from `take_lock` of the same
/// path), with exactly `mode` and, when given, the group `group` (which needs
/// root or membership). Fails with kind already exists when something other
/// than a socket is at the path (it is never removed); with kind invalid
/// input when the path does not fit a socket address; else with the system's
/// error. A stale socket file is removed first. The mode is set before the
/// socket listens and the group right after: until then only the owner and
/// root's group can connect.
Result<Listener> listen_locked(OwnedHandle lock, const Path& socket, unsigned mode,
                               std::optional<std::uint32_t> group = std::nullopt, int backlog = 128);

/// `take_lock`, then `listen_locked`: the failures of both.
Result<Listener> listen_first(const Path& socket, unsigned mode, std::optional<std::uint32_t> group = std::nullopt,
                              int backlog = 128);

/// Connects to the socket at `socket`, checks that its listening peer is
/// `peer_uid`, sends `request` whole and reads one answer line. Gives the
/// answer without its "\n". The whole exchange must end within `timeout`
/// (kind timed out otherwise). Errors: another peer account (kind permission
/// denied, nothing sent); an answer longer than `max_answer` bytes or a peer
/// that closes before its "\n" (kind invalid data); the system's errors.
Result<std::string> request_line(const Path& socket, std::string_view request, std::uint32_t peer_uid,
                                 std::chrono::milliseconds timeout, std::size_t max_answer);

}  // namespace platform::service_socket
