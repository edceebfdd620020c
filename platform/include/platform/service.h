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
// One process serves one service: the state here is process-wide. The pure
// mappings of the Windows build (control codes and status reports), built
// and tested everywhere, are in platform/rules/service.h; its calls of the
// service manager in platform/win/service.h, and Linux's readiness socket in
// platform/posix/service.h.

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

/// The process exit status for a service code. Linux: the code itself from 0
/// to 255; a larger code, which an exit status cannot carry, is 255 so that it
/// never reads as success. Windows: 0, since the code travels in the stopped
/// report and the process only says that the dispatcher returned.
int exit_status(std::uint32_t code);

/// The argument list a body gets: the service name, then `args` in order.
std::vector<std::string> service_args(std::string_view name, std::span<const std::string> args);

}  // namespace platform::service
