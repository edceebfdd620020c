#pragma once
// The client side of a local endpoint: opening a broker's endpoint by its
// name (a Unix socket's path on Linux, a named pipe's name on Windows),
// telling an endpoint that is busy (worth another try a little later) from
// every other failure.

#include <expected>
#include <filesystem>

#include "platform/handle.h"
#include "platform/io_error.h"

namespace platform::transport {

struct ConnectFailure {
  /// The listener's queue was full; nothing else went wrong.
  bool busy = false;
  /// The connect's own error: kind NotFound when nothing listens at the path
  /// (no file, or a socket file nobody serves), PermissionDenied when the
  /// path may not be used.
  IoError error;
};

/// Opens the endpoint `path` without waiting for it to be free. Gives the
/// connected handle (close-on-exec, in blocking mode), for
/// `local::adopt_stream`. On Linux `path` is a Unix socket's, and a listener
/// whose queue is full is busy; on Windows `path` is a pipe's name, the pipe
/// is opened for overlapped I/O with identification level only, and a pipe
/// whose instances are all taken is busy.
std::expected<OwnedHandle, ConnectFailure> open_pipe(const std::filesystem::path& path);

}  // namespace platform::transport
