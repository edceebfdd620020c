#pragma once
// The client side of a local stream socket: connecting to a listening socket
// by its path (on Windows, to a named pipe by its name), telling a listener
// whose queue of pending connections is full (worth another try a little
// later) from every other failure.

#include <expected>
#include <filesystem>

#include "platform/handle.h"
#include "platform/io_error.h"

namespace platform {

struct ConnectFailure {
  /// The listener's queue was full; nothing else went wrong.
  bool busy = false;
  /// The connect's own error: kind NotFound when nothing listens at the path
  /// (no file, or a socket file nobody serves), PermissionDenied when the
  /// path may not be used.
  IoError error;
};

/// Connects a new stream socket to the local socket at `path` without
/// waiting for a full listener. Gives the connected socket (close-on-exec,
/// in blocking mode), for `local::adopt_stream`. On Windows `path` is a
/// pipe's name: the pipe is opened for overlapped I/O with identification
/// level only, and a pipe whose instances are all taken is busy.
std::expected<OwnedHandle, ConnectFailure> connect_unix(const std::filesystem::path& path);

}  // namespace platform
