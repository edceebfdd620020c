#include "platform/win/service.h"
#include "platform/rules/service.h"

#include <atomic>
#include <cstdint>

#include "win.h"

// The Windows glue between a process and the Service Control Manager. The
// main thread blocks in the dispatcher; the dispatcher calls `service_main`
// on a thread of its own, which runs the body, and the control handler on
// the dispatcher's thread. The two share only the status handle, the
// checkpoint counter and the stop signal, each safe to use from any thread.
namespace platform::service {

namespace {

// Set once by run_dispatcher, before the dispatcher starts; read-only after.
std::atomic<bool> registered{false};
std::wstring registered_name;
Body registered_body;
// The body's code, handed from the service thread to run_foreground; -1
// until the body has returned.
std::atomic<std::int64_t> body_code{-1};

std::atomic<SERVICE_STATUS_HANDLE> status_handle{nullptr};
// Counts every pending report; start and stop pending share it.
std::atomic<std::uint32_t> checkpoint{0};

// Reports `report` through the status handle; a failed report changes
// nothing the service does, so its result is not looked at.
void report(const StatusReport& report) {
  SERVICE_STATUS status{};
  status.dwServiceType = report.service_type;
  status.dwCurrentState = report.current_state;
  status.dwControlsAccepted = report.controls_accepted;
  status.dwWin32ExitCode = report.win32_exit_code;
  status.dwServiceSpecificExitCode = report.service_specific_exit_code;
  status.dwCheckPoint = report.checkpoint;
  status.dwWaitHint = report.wait_hint_ms;
  (void)SetServiceStatus(status_handle.load(), &status);
}

// Never waits: the stop work is the body's, once it has seen the signal.
DWORD WINAPI control_handler(DWORD control, DWORD, LPVOID, LPVOID) {
  const ControlAction action = control_action(control);
  if (action.stop) {
    report(stop_pending_report(checkpoint.fetch_add(1) + 1));
    stop_signal().raise();
  }
  return action.result;
}

void WINAPI service_main(DWORD argc, LPWSTR* argv) {
  if (!registered.load()) return;
  std::vector<std::string> args = service_args(std::span<const wchar_t* const>(argv, argc));
  // The registered name, not the first argument: the handler belongs to the
  // service this process was installed as.
  const SERVICE_STATUS_HANDLE handle =
      RegisterServiceCtrlHandlerExW(registered_name.c_str(), control_handler, nullptr);
  if (handle == nullptr) return;
  status_handle.exchange(handle);
  report(start_pending_report(checkpoint.fetch_add(1) + 1));
  const std::uint32_t code = registered_body(args);
  body_code.store(code);
  report(stopped_report(code));
}

}  // namespace

std::expected<void, IoError> run_dispatcher(std::string_view name, Body body) {
  if (registered.exchange(true)) {
    return std::unexpected(io_error(IoKind::AlreadyExists, "a service runs in this process already"));
  }
  registered_name = win::widen(name);
  registered_body = std::move(body);
  SERVICE_TABLE_ENTRYW table[] = {
      {registered_name.data(), service_main},
      {nullptr, nullptr},
  };
  // The error alone: both programs show it after a sentence of their own.
  if (!StartServiceCtrlDispatcherW(table)) return std::unexpected(win::last_error({}));
  return {};
}

std::expected<std::uint32_t, IoError> run_foreground(std::string_view name, std::span<const std::string>,
                                                     const Body& body) {
  auto dispatched = run_dispatcher(name, body);
  if (!dispatched) return std::unexpected(dispatched.error());
  // The dispatcher returns once the service has stopped, after its body.
  const std::int64_t code = body_code.load();
  return code < 0 ? 0 : static_cast<std::uint32_t>(code);
}

void report_running() { report(running_report()); }

int exit_status(std::uint32_t) { return 0; }

std::vector<std::string> service_args(std::span<const wchar_t* const> argv) {
  std::vector<std::string> list;
  list.reserve(argv.size());
  for (const wchar_t* entry : argv) list.push_back(entry == nullptr ? std::string() : win::narrow(entry));
  return list;
}

std::expected<void, IoError> start_service(std::string_view name, std::span<const std::string> args) {
  const std::wstring wide_name = win::widen(name);
  const SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr) return std::unexpected(win::last_error("open the service manager"));
  const SC_HANDLE service = OpenServiceW(manager, wide_name.c_str(), SERVICE_START);
  if (service == nullptr) {
    const IoError failed = win::last_error("open the service " + std::string(name));
    CloseServiceHandle(manager);
    return std::unexpected(failed);
  }
  std::vector<std::wstring> wide_args;
  wide_args.reserve(args.size());
  for (const auto& arg : args) wide_args.push_back(win::widen(arg));
  std::vector<LPCWSTR> pointers;
  for (const auto& arg : wide_args) pointers.push_back(arg.c_str());
  std::expected<void, IoError> result;
  if (!StartServiceW(service, static_cast<DWORD>(pointers.size()), pointers.empty() ? nullptr : pointers.data())) {
    result = std::unexpected(win::last_error("start the service " + std::string(name)));
  }
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return result;
}

std::expected<void, IoError> start_launcher(std::uint32_t session, std::string_view nonce, std::uint32_t flags) {
  return start_service(kLauncherService, launcher_start_args(session, nonce, flags));
}

}  // namespace platform::service
