// The pure mappings of the service glue: status reports, control codes, the
// controls that signals stand for, and the argument lists of a body and of
// the launcher's start.

#include <csignal>

#include "platform/window_options.h"

#include "platform/rules/service.h"
#include "platform/service.h"

namespace platform::service {

// Start pending accepts no controls; the caller counts the checkpoint up, and the wait hint is
// 15000 ms.
StatusReport start_pending_report(std::uint32_t checkpoint) {
  return StatusReport{kServiceWin32OwnProcess, kStateStartPending, 0, 0, 0, checkpoint, kPendingWaitHintMs};
}

StatusReport stop_pending_report(std::uint32_t checkpoint) {
  return StatusReport{kServiceWin32OwnProcess, kStateStopPending, 0, 0, 0, checkpoint, kPendingWaitHintMs};
}

// The controls accepted are 1 | 4 = 5, stop and shutdown, with checkpoint and wait hint both 0.
StatusReport running_report() {
  return StatusReport{kServiceWin32OwnProcess, kStateRunning, kAcceptStop | kAcceptShutdown, 0, 0, 0, 0};
}

// Code 0 gives exit codes 0 and 0; code 3 gives the Windows exit code 1066 with 3 as the
// service-specific code.
StatusReport stopped_report(std::uint32_t code) {
  return StatusReport{kServiceWin32OwnProcess, kStateStopped, 0, code == 0 ? 0 : kServiceSpecificError, code, 0, 0};
}

// Stop and shutdown both ask for a stop with result 0; interrogate is taken without a stop; any
// other code gets 120 and no stop.
ControlAction control_action(std::uint32_t control) {
  switch (control) {
    case kControlStop:
    case kControlShutdown:
      return ControlAction{true, 0};
    case kControlInterrogate:
      return ControlAction{false, 0};
    default:
      return ControlAction{false, kCallNotImplemented};
  }
}

// Only SIGTERM and SIGINT map, both to the stop control 1; every other signal number gives none.
std::optional<std::uint32_t> control_for_signal(int signal_number) {
  if (signal_number == SIGTERM || signal_number == SIGINT) return kControlStop;
  return std::nullopt;
}

// The list holds the name first, then every entry of args in order, so its size is args.size() +
// 1.
std::vector<std::string> service_args(std::string_view name, std::span<const std::string> args) {
  std::vector<std::string> list;
  list.reserve(args.size() + 1);
  list.emplace_back(name);
  list.insert(list.end(), args.begin(), args.end());
  return list;
}

// The session goes in decimal (3 becomes "3"), the nonce unchanged, and the flags as
// window_options_text makes them.
std::vector<std::string> launcher_start_args(std::uint32_t session, std::string_view nonce, std::uint32_t flags) {
  return {std::to_string(session), std::string(nonce), window_options_text(flags)};
}

}  // namespace platform::service
