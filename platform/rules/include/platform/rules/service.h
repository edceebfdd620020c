#pragma once
// The service manager's codes and status reports as the Windows build maps
// them, the stop control a signal stands for on Linux, and the launcher
// service's name and start arguments: pure, built and tested on both
// systems.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/service.h"

namespace platform::service {

inline constexpr std::uint32_t kServiceWin32OwnProcess = 0x10;
inline constexpr std::uint32_t kStateStopped = 1;
inline constexpr std::uint32_t kStateStartPending = 2;
inline constexpr std::uint32_t kStateStopPending = 3;
inline constexpr std::uint32_t kStateRunning = 4;
inline constexpr std::uint32_t kAcceptStop = 1;
inline constexpr std::uint32_t kAcceptShutdown = 4;
inline constexpr std::uint32_t kServiceSpecificError = 1066;
inline constexpr std::uint32_t kPendingWaitHintMs = 15000;

inline constexpr std::uint32_t kControlStop = 1;
inline constexpr std::uint32_t kControlInterrogate = 4;
inline constexpr std::uint32_t kControlShutdown = 5;
inline constexpr std::uint32_t kCallNotImplemented = 120;

/// One status report to the service manager.
struct StatusReport {
  std::uint32_t service_type = kServiceWin32OwnProcess;
  std::uint32_t current_state = 0;
  std::uint32_t controls_accepted = 0;
  std::uint32_t win32_exit_code = 0;
  std::uint32_t service_specific_exit_code = 0;
  std::uint32_t checkpoint = 0;
  std::uint32_t wait_hint_ms = 0;
  bool operator==(const StatusReport&) const = default;
};

StatusReport start_pending_report(std::uint32_t checkpoint);
StatusReport stop_pending_report(std::uint32_t checkpoint);
/// Running, accepting the stop and shutdown controls; the broker's run makes
/// this report itself once it listens.
StatusReport running_report();
/// Stopped with the body's code: Windows code 1066 when the code is not 0.
StatusReport stopped_report(std::uint32_t code);

/// What the control handler does with a control code.
struct ControlAction {
  /// Report stop pending and raise the stop signal.
  bool stop = false;
  /// The handler's result: 0, or 120 for a control it does not take.
  std::uint32_t result = 0;
  bool operator==(const ControlAction&) const = default;
};

ControlAction control_action(std::uint32_t control);

/// The control a signal stands for: SIGTERM (the service manager's stop)
/// and SIGINT (an interrupt at the terminal) are both the stop control; none
/// for other signals.
std::optional<std::uint32_t> control_for_signal(int signal_number);

/// The launcher service's name. It stays start pending for its whole run,
/// so a second start while a launch is under way fails with 1056.
inline constexpr std::string_view kLauncherService = "MirelotLauncher";

/// The launcher's three start arguments: the session id in decimal, the
/// nonce as given, and the window options "o{}a{}i{}" of `flags`.
std::vector<std::string> launcher_start_args(std::uint32_t session, std::string_view nonce, std::uint32_t flags);

}  // namespace platform::service
