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

/// What a client opens an endpoint for. Windows opens the broker service's
/// pipe with only the rights the client uses, reading the pipe's owner among
/// them, and a standalone broker's pipe for reading and writing; Linux opens
/// both alike.
enum class OpenFor {
  OwnerCheck,  // the broker service's endpoint, whose maker is checked next
  ReadWrite,   // a standalone broker's own endpoint
};

struct ConnectFailure {
  /// The listener's queue was full; nothing else went wrong.
  bool busy = false;
  /// The system refused the caller access to the endpoint: Windows error 5
  /// alone (sharing and lock violations are not a refusal), EACCES or EPERM
  /// on Linux.
  bool denied = false;
  /// The connect's own error: kind NotFound when nothing listens at the path
  /// (no file, or a socket file nobody serves), PermissionDenied when the
  /// path may not be used.
  IoError error;
};

/// Opens the endpoint `path` for `purpose` without waiting for it to be free. Gives the
/// connected handle (close-on-exec, in blocking mode), for
/// `local::adopt_stream`. On Linux `path` is a Unix socket's, and a listener
/// whose queue is full is busy; on Windows `path` is a pipe's name, the pipe
/// is opened for overlapped I/O with identification level only, and a pipe
/// whose instances are all taken is busy.
std::expected<OwnedHandle, ConnectFailure> open_pipe(const std::filesystem::path& path,
                                                     OpenFor purpose = OpenFor::ReadWrite);

}  // namespace platform::transport
