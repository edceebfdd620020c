#pragma once
#ifdef _WIN32
#error "platform/posix/service.h is Linux-only"
#endif
// The service manager's readiness socket: the reports `run_foreground` and
// `report_running` send ("READY=1", "STOPPING=1") go through here.

#include <expected>
#include <string_view>

#include "platform/io_error.h"
#include "platform/service.h"

namespace platform::service {

/// Sends one readiness message (such as "READY=1") to the socket named by
/// NOTIFY_SOCKET: a path, or an abstract name written with a leading "@".
/// Nothing is sent, and no error given, when the variable is unset or names
/// another kind of socket. Callers may ignore failures: the manager's
/// reports never decide anything.
std::expected<void, IoError> notify(std::string_view message);

}  // namespace platform::service
