#include "platform/thread.h"

#include <windows.h>

#include <string>
#include <system_error>
#include <thread>

#include "win.h"

namespace platform {

namespace {

// SetThreadDescription came with Windows 10 1607 and is missing from the
// toolchain's headers: it is looked up in kernel32 at run time.
void describe_thread(const wchar_t* name) {
  using Describe = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto describe = reinterpret_cast<Describe>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (describe != nullptr) (void)describe(GetCurrentThread(), name);
}

}  // namespace

std::expected<void, IoError> start_thread(std::string_view name, std::function<void()> body) {
  std::wstring wide_name = win::widen(name);
  try {
    std::thread thread([wide_name = std::move(wide_name), body = std::move(body)] {
      // A description only helps a debugger; a failure to set it changes nothing.
      describe_thread(wide_name.c_str());
      body();
    });
    thread.detach();
    return {};
  } catch (const std::system_error& e) {
    return std::unexpected(io_error(IoKind::Other, std::string("start a thread: ") + e.what()));
  }
}

}  // namespace platform
