#pragma once
// The service glue: how a service program runs under the system's service
// manager and learns that it is to stop.
//
// On Linux a service program runs in the foreground under the service
// manager (or by hand). SIGTERM and SIGINT are its stop control, the body's
// own code is its exit status, and when the manager asked for readiness
// reports (NOTIFY_SOCKET is set) the program reports "READY=1" once it serves
// and "STOPPING=1" when a stop control arrives.
//
// On Windows the process hands itself to the Service Control Manager's
// dispatcher, which runs the body on a thread of its own with the service's
// start arguments; the glue reports start pending, answers the stop and
// shutdown controls with a stop-pending report, and reports stopped with the
// body's code (Windows code 1066 beside it when the code is not 0).
//
// One process serves one service: the state here is process-wide. The
// second half holds the pure mappings of the Windows build (control codes
// and status reports), built and tested everywhere.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/io_error.h"

namespace platform::service {

/// A stop request that stores one permit: a raise while nobody waits is
/// kept, so the next wait ends at once; raises before a take count as one.
/// Thread-safe.
class StopSignal {
 public:
  StopSignal() = default;
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  /// Stores the permit (no change when one is stored), wakes a waiter and
  /// calls the listener.
  void raise();
  /// Takes the stored permit: true when there was one.
  bool try_take();
  /// Blocks until a permit is stored and takes it.
  void wait();
  /// As `wait`, giving up after `timeout`: true when a permit was taken.
  bool wait_for(std::chrono::milliseconds timeout);
  /// Whether a permit is stored (nothing is taken).
  bool raised() const;

  /// Calls `listener` on every raise from now on, on the raising thread,
  /// outside the signal's lock; an asynchronous runtime hangs its own wake-up
  /// here. When a permit is stored already, `listener` is called once at once.
  /// An empty function removes the listener.
  void set_listener(std::function<void()> listener);

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool stored_ = false;
  std::function<void()> listener_;
};

/// The process's stop signal, raised by SIGTERM and SIGINT while
/// `run_foreground` runs on Linux, and by the stop and shutdown controls on
/// Windows.
StopSignal& stop_signal();

/// A service body: takes the argument list (the service name, then the
/// arguments) and returns the service's own code, 0 for success.
using Body = std::function<std::uint32_t(const std::vector<std::string>& args)>;

/// Runs `body` as the service `name` and gives the body's code.
///
/// Linux: runs it on the calling thread with `args`. While it runs, SIGTERM
/// and SIGINT each report "STOPPING=1" and raise `stop_signal()`; they no
/// longer end the process. Failing to take the two signals is an error, and
/// the body does not run.
///
/// Windows: `run_dispatcher` with `name` and `body`; `args` is not used (the
/// body gets the start arguments the service manager passes).
///
/// A second call in the same process fails with kind already exists and
/// runs nothing.
std::expected<std::uint32_t, IoError> run_foreground(std::string_view name, std::span<const std::string> args,
                                                     const Body& body);

/// Tells the service manager that the service is ready: "READY=1" on Linux,
/// the running report (`running_report`) on Windows. The body calls it once
/// it serves.
void report_running();

/// Sends one readiness message (such as "READY=1") to the socket named by
/// NOTIFY_SOCKET: a path, or an abstract name written with a leading "@".
/// Nothing is sent, and no error given, when the variable is unset or names
/// another kind of socket. Callers may ignore failures: the manager's
/// reports never decide anything.
std::expected<void, IoError> notify(std::string_view message);

/// The process exit status for a service code. Linux: the code itself from 0
/// to 255; a larger code, which an exit status cannot carry, is 255 so that it
/// never reads as success. Windows: 0, since the code travels in the stopped
/// report and the process only says that the dispatcher returned.
int exit_status(std::uint32_t code);

/// The argument list a body gets: the service name, then `args` in order.
std::vector<std::string> service_args(std::string_view name, std::span<const std::string> args);

// ---------------------------------------------------------------------------
// Windows service mappings (pure; built and tested everywhere).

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

#ifdef _WIN32
// ---------------------------------------------------------------------------
// Windows: the Service Control Manager.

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
#endif

}  // namespace platform::service
