#include "platform/launch.h"

#include <algorithm>

#include "platform/win/window_token.h"
#include "win.h"

// Starting and watching processes on Windows: a process is watched through
// its process handle, and the approval window and the launcher's helper runs
// are started under a given primary token on the person's desktop.
namespace platform::launch {

Result<std::filesystem::path> own_program() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return std::unexpected(win::last_error("find the program's own file"));
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path(buffer);
    }
    if (buffer.size() >= 32768) {
      return std::unexpected(io_error_from_win32(ERROR_INSUFFICIENT_BUFFER, "find the program's own file"));
    }
    buffer.resize(buffer.size() * 2);
  }
}

Process::~Process() { close(); }

// A Windows process leaves nothing behind when its handle closes.
void Process::close() { watch_.reset(); }

Result<std::uint32_t> Process::reap() {
  DWORD code = 0;
  if (!GetExitCodeProcess(watch_.get(), &code)) return std::unexpected(win::last_error("read a process's exit code"));
  exit_code_ = code;
  return code;
}

Result<std::optional<std::uint32_t>> Process::wait(std::chrono::milliseconds bound) {
  if (exit_code_) return exit_code_;
  if (!watch_.valid()) return std::unexpected(io_error(IoKind::InvalidInput, "no process to wait for"));
  // A bound of more than a day is as good as none.
  bound = std::clamp(bound, std::chrono::milliseconds(0), std::chrono::milliseconds(std::chrono::hours(24)));
  // A wait that fails has not seen the process end, as one that ran out.
  if (WaitForSingleObject(watch_.get(), static_cast<DWORD>(bound.count())) != WAIT_OBJECT_0) {
    return std::optional<std::uint32_t>{};
  }
  auto code = reap();
  if (!code) return std::unexpected(code.error());
  return std::optional<std::uint32_t>(*code);
}

Result<void> Process::kill() {
  if (exit_code_) return {};
  if (!watch_.valid()) return std::unexpected(io_error(IoKind::InvalidInput, "no process to end"));
  // A process that has ended already cannot be terminated; its code counts.
  const bool terminated = TerminateProcess(watch_.get(), 1) != 0;
  const DWORD error = GetLastError();
  if (WaitForSingleObject(watch_.get(), INFINITE) != WAIT_OBJECT_0 && !terminated) {
    return std::unexpected(io_error_from_win32(error, "end a process"));
  }
  auto code = reap();
  if (!code) return std::unexpected(code.error());
  return {};
}

void wait_for_pid(std::uint32_t pid) {
  if (pid == 0) return;
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (process == nullptr) return;
  WaitForSingleObject(process, INFINITE);
  CloseHandle(process);
}

}  // namespace platform::launch

namespace platform::window {

namespace {

// The launcher's SystemRoot when it is set and valid Unicode, else the
// usual place.
std::string system_root() {
  const DWORD size = GetEnvironmentVariableW(L"SystemRoot", nullptr, 0);
  if (size > 0) {
    std::wstring value(size, L'\0');
    const DWORD n = GetEnvironmentVariableW(L"SystemRoot", value.data(), size);
    if (n > 0 && n < size) {
      value.resize(n);
      if (auto text = win::narrow_exact(value)) return *text;
    }
  }
  return "C:\\Windows";
}

Result<OwnedHandle> own_primary_token_in(std::uint32_t session) {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &raw)) {
    return std::unexpected(win::last_error("open the launcher's token"));
  }
  const win::OwnedHandle own(raw);
  if (!DuplicateTokenEx(own.get(), TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation, TokenPrimary, &raw)) {
    return std::unexpected(win::last_error("copy the launcher's token"));
  }
  OwnedHandle copy(raw);
  DWORD value = session;
  if (!SetTokenInformation(copy.get(), TokenSessionId, &value, sizeof value)) {
    return std::unexpected(win::last_error("move the helper's token into the session"));
  }
  return copy;
}

}  // namespace

Result<launch::Process> start_as_user(NativeHandle token, const std::filesystem::path& program,
                                      std::string_view arguments) {
  const std::string root = system_root();
  // Each variable ends with a NUL, and the block with one more.
  std::wstring environment;
  for (const auto& variable : window_environment(root)) {
    environment += win::widen(variable);
    environment.push_back(L'\0');
  }
  environment.push_back(L'\0');
  const std::wstring folder = win::widen(system32(root));
  std::wstring command = L"\"" + program.wstring() + L"\" " + win::widen(arguments);
  std::wstring desktop = L"winsta0\\default";

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.lpDesktop = desktop.data();
  PROCESS_INFORMATION started{};
  if (!CreateProcessAsUserW(token, program.c_str(), command.data(), nullptr, nullptr, FALSE,
                            CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, environment.data(), folder.c_str(),
                            &startup, &started)) {
    return std::unexpected(win::last_error("start " + win::path_text(program)));
  }
  CloseHandle(started.hThread);
  return launch::Process(started.dwProcessId, OwnedHandle(started.hProcess));
}

Result<launch::Process> start_helper(const std::filesystem::path& own, std::string_view arguments,
                                     std::uint32_t session) {
  enable_launcher_privileges();
  auto token = own_primary_token_in(session);
  if (!token) return std::unexpected(token.error());
  return start_as_user(token->get(), own, arguments);
}

Result<std::uint32_t> run_helper(const std::filesystem::path& own, std::string_view arguments,
                                 std::uint32_t session, std::chrono::milliseconds bound) {
  auto helper = start_helper(own, arguments, session);
  if (!helper) return std::unexpected(helper.error());
  auto ended = helper->wait(bound);
  if (!ended) return std::unexpected(ended.error());
  if (!*ended) {
    (void)helper->kill();
    return std::unexpected(io_error(IoKind::TimedOut, "the helper run did not end in time"));
  }
  return **ended;
}

}  // namespace platform::window
