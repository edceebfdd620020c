// The launcher program for tests under Wine, which cannot log LocalService
// on: the window's token is a copy of the program's own, and its logon SID
// a made-up "S-1-5-5-0-<process id>". Everything else is the installed
// program's. Built only into the test tree; the installed launcher always
// makes the real token.

#include "launcher/win/windows_service.h"

#include <windows.h>

#include <string>
#include <vector>

#include "platform/win/io_error.h"
#include "platform/win/window_token.h"

namespace {

std::expected<platform::window::WindowToken, platform::IoError> own_token(std::uint32_t, std::uint32_t) {
  HANDLE own = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &own)) {
    return std::unexpected(platform::io_error_from_win32(GetLastError(), "open the own token"));
  }
  HANDLE primary = nullptr;
  const BOOL copied = DuplicateTokenEx(own, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation, TokenPrimary, &primary);
  const DWORD error = GetLastError();
  CloseHandle(own);
  if (!copied) return std::unexpected(platform::io_error_from_win32(error, "copy the own token"));
  return platform::window::WindowToken{"S-1-5-5-0-" + std::to_string(GetCurrentProcessId()),
                                       platform::OwnedHandle(primary)};
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  launcher::WindowsSetup setup;
  setup.make_window_token = own_token;
  return launcher::windows_main(args, setup);
}
