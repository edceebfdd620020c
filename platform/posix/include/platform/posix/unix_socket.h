#pragma once
#ifdef _WIN32
#error "platform/posix/unix_socket.h is Linux-only"
#endif
// Local stream sockets: a listening socket bound at a path in a folder that
// only its owner can enter, the socket file removed again at stop, and the
// state of a connected socket's output (what its peer has not read yet).
//
// Asio does the accepting, reading and writing: it is handed the listening
// socket (`adopt_acceptor`) and passes MSG_NOSIGNAL on every send, so a
// write to a peer that went away fails with an error instead of raising
// SIGPIPE.
//
// A write on a local stream socket returns as soon as the kernel holds the
// bytes. `output_state` tells whether the peer has since read every byte
// written, and whether it went away with some of them unread: the kernel
// keeps the bytes charged to the writer until the reader takes them, and
// marks the writer with a connection reset when the reader closes with bytes
// unread.

#include <asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <utility>

#include "platform/handle.h"
#include "platform/io_error.h"
#include "platform/local_stream.h"

namespace platform::unix_socket {

using Path = std::filesystem::path;
template <class T>
using Result = std::expected<T, IoError>;

/// The per-user runtime folder ($XDG_RUNTIME_DIR) when it is set to an
/// absolute path; none otherwise.
std::optional<Path> runtime_dir();

/// Makes `dir` a folder only its owner can enter: creates it (and missing
/// parents) with mode 0700 when it is missing. An existing folder must be a
/// real folder (not a symbolic link), owned by the effective user, with no
/// permission bit for group or others: otherwise an error of kind permission
/// denied, and the folder is left as it is.
Result<void> owner_only_folder(const Path& dir);

/// The socket file of a listening socket. Removes it when destroyed, or at
/// `remove`, but only while the path still names the socket file this
/// process created (same device and inode): a file put in its place later is
/// left alone. Move-only.
class BoundPath {
 public:
  BoundPath() = default;
  /// Takes charge of the socket file at `path` with this device and inode.
  BoundPath(Path path, unsigned long long device, unsigned long long inode)
      : path_(std::move(path)), device_(device), inode_(inode), armed_(true) {}
  BoundPath(BoundPath&& other) noexcept
      : path_(std::move(other.path_)), device_(other.device_), inode_(other.inode_),
        armed_(std::exchange(other.armed_, false)) {}
  BoundPath& operator=(BoundPath&& other) noexcept {
    if (this != &other) {
      remove();
      path_ = std::move(other.path_);
      device_ = other.device_;
      inode_ = other.inode_;
      armed_ = std::exchange(other.armed_, false);
    }
    return *this;
  }
  BoundPath(const BoundPath&) = delete;
  BoundPath& operator=(const BoundPath&) = delete;
  ~BoundPath() { remove(); }

  const Path& path() const { return path_; }

  /// Deletes the socket file now; later calls do nothing.
  void remove();

 private:
  Path path_;
  unsigned long long device_ = 0;
  unsigned long long inode_ = 0;
  bool armed_ = false;
};

/// A listening socket: its handle (non-blocking, close-on-exec), which the
/// caller takes over, and its socket file.
struct Listening {
  OwnedHandle handle;
  BoundPath path;
};

/// Binds a new stream socket at `path` with exactly `mode` and listens with
/// `backlog`. Refused when anything exists at `path` already (kind already
/// exists; an existing file is never replaced), when the path is too long
/// for a socket address (kind invalid input), or with the system's error.
/// The mode is set before the socket listens, so no client can connect
/// while the file has another mode.
Result<Listening> listen(const Path& path, std::filesystem::perms mode, int backlog = 128);

/// Removes the socket file at `path` when the process that served it is
/// gone: it is a socket (not a link, not any other file), owned by the
/// effective user, last modified at least `min_age` ago, and a connect to it
/// is refused. A younger socket stays whatever a connect says: its owner may
/// be between binding and listening. Gives true when the file was removed.
bool remove_dead_socket(const Path& path, std::chrono::seconds min_age);

/// The listening socket `handle` as an Acceptor on `executor`, which now
/// owns it; the handle is closed when that fails.
Result<local::Acceptor> adopt_acceptor(const asio::any_io_executor& executor, OwnedHandle handle);

/// What became of the bytes written on a connected socket.
enum class Output {
  /// The peer has not read all of them yet.
  Unread,
  /// The peer has read every byte written (it may have closed since).
  Read,
  /// The peer closed its end with bytes unread; they are lost.
  Lost,
};

/// The output state of the connection `stream`; an error when the socket
/// cannot be asked, or carries an error other than the peer's reset. Never
/// waits.
Result<Output> output_state(local::Stream& stream);

}  // namespace platform::unix_socket
