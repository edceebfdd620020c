#pragma once
// The client side of a local stream socket: connecting to a listening socket
// by its path, telling a listener whose queue of pending connections is full
// (worth another try a little later) from every other failure.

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
/// in blocking mode), for `local::adopt_stream`.
std::expected<OwnedHandle, ConnectFailure> connect_unix(const std::filesystem::path& path);

}  // namespace platform
