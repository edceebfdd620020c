#pragma once
#ifndef _WIN32
#error "platform/win/io_error.h is Windows-only"
#endif
// Windows system error codes as IoError values.

#include <cstdint>
#include <string_view>

#include "platform/io_error.h"

namespace platform {

/// An error built from a Windows system error code (GetLastError, or a
/// registry call's result): its kind, the code, and the system's text for
/// it after `context` (may be empty).
IoError io_error_from_win32(std::uint32_t code, std::string_view context = {});

}  // namespace platform
