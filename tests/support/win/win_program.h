#pragma once
// Runs a program of the Windows build by hand, as a person at a console
// would, and gives its exit code and what it wrote on standard error.

#include <windows.h>

#include <expected>
#include <filesystem>
#include <ostream>
#include <string>

#include "support/win/process_start.h"

namespace testing_support {

// A program's exit code, printed in a failure in decimal and hexadecimal.
struct ExitCode {
  DWORD value;
  friend bool operator==(ExitCode code, DWORD value) { return code.value == value; }
  friend std::ostream& operator<<(std::ostream& out, ExitCode code) { return out << code_text(code.value); }
};

// A program run by hand to its end.
struct RanByHand {
  ExitCode code;
  std::string error;  // its standard error
};

// `program` run with `arguments` (the command line after the quoted program
// name) to its end; what kept this from learning its exit code when it could
// not be started or its code could not be read.
inline std::expected<RanByHand, std::string> run_by_hand(const std::filesystem::path& program,
                                                         const std::wstring& arguments) {
  HANDLE read_end = nullptr;
  PROCESS_INFORMATION process{};
  const auto refused = start_with_one_retry(program.string(), [&]() -> std::optional<std::string> {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inherit, 0)) return call_failed("CreatePipe", GetLastError());
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdError = write_end;
    std::wstring command = L"\"" + program.wstring() + L"\" " + arguments;
    const BOOL started =
        CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process);
    const DWORD error = GetLastError();
    // The child holds its own copy: the pipe ends when the child has gone.
    CloseHandle(write_end);
    if (started) return std::nullopt;
    CloseHandle(read_end);
    read_end = nullptr;
    return call_failed("CreateProcessW", error);
  });
  if (refused) return std::unexpected(*refused);

  std::string error;
  char buffer[512];
  DWORD n = 0;
  while (ReadFile(read_end, buffer, sizeof buffer, &n, nullptr) && n > 0) error.append(buffer, n);
  CloseHandle(read_end);
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  const bool read = GetExitCodeProcess(process.hProcess, &code);
  const DWORD read_error = GetLastError();
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  if (!read) {
    return std::unexpected(program.string() + " ended, but its exit code could not be read: " +
                           call_failed("GetExitCodeProcess", read_error));
  }
  return RanByHand{ExitCode{code}, std::move(error)};
}

}  // namespace testing_support
