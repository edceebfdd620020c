#pragma once
#ifndef _WIN32
#error "platform/win/service.h is Windows-only"
#endif
// The Service Control Manager: the dispatcher a service process hands itself
// to, its start arguments, and starting a service.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/io_error.h"
#include "platform/rules/service.h"
#include "platform/service.h"

namespace platform::service {

/// Hands the process to the service manager's dispatcher as the one service
/// `name` whose body is `body`, and blocks until the service has stopped.
/// The name and body are kept for the process (set once): a second call
/// fails at once with kind already exists and changes nothing. A process the
/// service manager did not start gets its error 1063 at once, and the body
/// never runs.
std::expected<void, IoError> run_dispatcher(std::string_view name, Body body);

/// The argument list the dispatcher hands the service: every entry from the
/// first (the service's name) to the last, unpaired surrogates as U+FFFD.
std::vector<std::string> service_args(std::span<const wchar_t* const> argv);

/// Starts the service `name` through the service manager with `args`.
/// Success means only that the manager took the start; its error code
/// otherwise (1056 while the service still runs), after closing what was
/// opened.
std::expected<void, IoError> start_service(std::string_view name, std::span<const std::string> args);

/// Starts `kLauncherService` with `launcher_start_args` of the three values.
std::expected<void, IoError> start_launcher(std::uint32_t session, std::string_view nonce, std::uint32_t flags);

}  // namespace platform::service
