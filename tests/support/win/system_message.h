#pragma once
// The system's own message for an error code, read with FormatMessageW here
// rather than through the code under test: what the error texts are checked
// against. And how a test's own failing call is told in its failure.

#include <windows.h>

#include <cstdint>
#include <sstream>
#include <string>

namespace testing_support {

// The system's message for `code`, in US English where the system has it,
// as UTF-8, with only the line end it ends with removed.
inline std::string system_message(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  DWORD n = FormatMessageW(flags, nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                           reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (n == 0) n = FormatMessageW(flags, nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text(buffer == nullptr ? L"" : buffer, n);
  if (buffer != nullptr) LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r')) text.pop_back();
  std::string out;
  if (text.empty()) return out;
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  out.resize(static_cast<std::size_t>(size));
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
  return out;
}

// The system's message for `code` and the code, as the programs' error lines
// end: "<message> (os error <code>)".
inline std::string system_error_text(DWORD code) {
  return system_message(code) + " (os error " + std::to_string(code) + ")";
}

// A code as failure messages give it: "1 (0x1)".
inline std::string code_text(std::uint32_t code) {
  std::ostringstream text;
  text << code << " (0x" << std::hex << code << ")";
  return text.str();
}

// What the system call `call` failing with `error` says in a failure.
inline std::string call_failed(const char* call, DWORD error) {
  return std::string(call) + " failed with error " + code_text(error);
}

}  // namespace testing_support
