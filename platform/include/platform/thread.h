#pragma once
// Named threads that nobody joins.

#include <expected>
#include <functional>
#include <string_view>

#include "platform/io_error.h"

namespace platform {

/// Starts a detached thread that runs `body`, named `name` (cut to what the
/// system keeps, 15 bytes on Linux). Gives an error, and runs nothing, when
/// the thread cannot be started. `body` must not throw.
std::expected<void, IoError> start_thread(std::string_view name, std::function<void()> body);

}  // namespace platform
