#pragma once
// The number of files a process may hold open at once.

#include <expected>

#include "platform/io_error.h"

namespace platform {

/// Raises the process's soft limit on open descriptors to its hard limit,
/// so that a server with many clients is bounded by what the system allows
/// rather than by the smaller default. Succeeds at once where the system
/// sets no such limit per process.
std::expected<void, IoError> raise_open_file_limit();

}  // namespace platform
