#include "platform/environment.h"

#include "win.h"

// After <windows.h>, which it needs.
#include <shellapi.h>

namespace platform::environment {

std::vector<std::string> arguments(int, char**) {
  int count = 0;
  wchar_t** list = CommandLineToArgvW(GetCommandLineW(), &count);
  if (list == nullptr) return {};
  std::vector<std::string> out;
  // The first entry is the program's name.
  for (int i = 1; i < count; ++i) out.push_back(win::narrow(list[i]));
  LocalFree(list);
  return out;
}

std::optional<std::string> variable(std::string_view name) {
  const std::wstring wide_name = win::widen(name);
  // The value may change between the two calls: asked again until it fits.
  std::wstring value(64, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    const DWORD n = GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < value.size()) {
      value.resize(n);
      return win::narrow(value);
    }
    value.resize(n);
  }
}

}  // namespace platform::environment
