#pragma once
// Runs a program of the Windows build by hand, as a person at a console
// would, and gives its exit code and what it wrote on standard error.

#include <windows.h>

#include <filesystem>
#include <string>
#include <utility>

namespace testing_support {

// The exit code of `program` run with `arguments` (the command line after
// the quoted program name), and its standard error; 0xFFFFFFFF when it
// could not be started.
inline std::pair<DWORD, std::string> run_by_hand(const std::filesystem::path& program, const std::wstring& arguments) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &inherit, 0)) return {0xFFFFFFFF, ""};
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdError = write_end;
  std::wstring command = L"\"" + program.wstring() + L"\" " + arguments;
  PROCESS_INFORMATION process{};
  const BOOL started =
      CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process);
  CloseHandle(write_end);
  std::string error;
  DWORD code = 0xFFFFFFFF;
  if (started) {
    char buffer[512];
    DWORD n = 0;
    while (ReadFile(read_end, buffer, sizeof buffer, &n, nullptr) && n > 0) error.append(buffer, n);
    WaitForSingleObject(process.hProcess, INFINITE);
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
  CloseHandle(read_end);
  return {code, error};
}

}  // namespace testing_support
