#pragma once
// A standalone broker's own endpoint: made under a fresh name for each run,
// listened on by that broker alone, and gone again when the run ends. Its
// clients learn the name from the access files and open it with
// `transport::open_pipe`.

#include <asio/any_io_executor.hpp>

#include <expected>
#include <filesystem>
#include <string_view>

#include "platform/endpoint_trace.h"
#include "platform/io_error.h"
#include "platform/local_stream.h"

namespace platform::own_endpoint {

using Path = std::filesystem::path;

/// An own endpoint that listens: its name as clients open it, the acceptor
/// its clients are taken from, and what it leaves behind until it goes.
struct Listening {
  Path name;
  local::Acceptor acceptor;
  EndpointTrace trace;
};

}  // namespace platform::own_endpoint

namespace platform::transport {

/// Makes the own endpoint of `id` (fresh for each run: 32 lowercase hex
/// characters) and listens on it on `executor`.
///
/// On Linux a Unix socket `mirelot-<id>.sock` of mode 0600 in the per-user
/// runtime folder ($XDG_RUNTIME_DIR when it is an absolute path), else in
/// `fallback_folder`; the folder is made owner-only when missing, and one
/// open to others is refused. Sockets of earlier runs that died without
/// removing theirs are removed there first; the trace removes this one.
///
/// On Windows the named pipe `\\.\pipe\mirelot-<id>` with this process's
/// default security; `fallback_folder` is not used, and nothing stays behind
/// a pipe (the trace is empty).
///
/// Fails when something of that name exists already (nothing is replaced),
/// or with the system's error.
std::expected<own_endpoint::Listening, IoError> create_server(const asio::any_io_executor& executor,
                                                              std::string_view id,
                                                              const own_endpoint::Path& fallback_folder);

}  // namespace platform::transport

