#pragma once
// The launcher on Windows: the service `MirelotLauncher`, which the broker
// starts through the service manager with three arguments (the person's
// session id, the nonce, the window options), and the launcher's own helper
// runs "--grant <logon SID>" and "--revoke <logon SID> [<process id>]".
//
// One start of the service is one launch: the arguments are checked, the
// window's token is made, a helper run in the person's session gives the
// window's logon access to WinSta0 and its Default desktop (bounded by 30 s),
// the window "mirelot-consent.exe" beside the launcher is started on
// winsta0\default and watched for 3 s, and a revoke run is started that
// waits for the window to end. The service stays start pending all along, so
// a second start meanwhile is refused with 1056; its result is only the code
// in its stopped report.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "launcher/rules.h"
#include "platform/io_error.h"
#include "platform/win/window_token.h"

namespace launcher {

/// The window program's file name beside the launcher.
inline constexpr std::string_view kWindowProgram = "mirelot-consent.exe";

/// What a launch works with. The defaults are the installed system's.
struct WindowsSetup {
  /// Makes the window's token for a session and the packed window flags.
  /// Test programs put a stand-in here, since Wine cannot make a
  /// LocalService logon; the installed program always makes the real one.
  std::function<std::expected<platform::window::WindowToken, platform::IoError>(std::uint32_t, std::uint32_t)>
      make_window_token = platform::window::make_window_token;
  /// How long the grant run may take, and how long the window is watched.
  std::chrono::milliseconds grant_bound{30000};
  std::chrono::milliseconds window_watch{3000};
};

/// One launch from the service's argument list (its name, the session id,
/// the nonce, the options); gives the launch's result code.
std::uint32_t run_windows_service(std::span<const std::string> args, const WindowsSetup& setup);

/// The program's entry on Windows: the arguments after the program name;
/// gives the exit code. A service mode that the service manager did not
/// start writes one line on standard error and gives 1.
int windows_main(std::span<const std::string> args, const WindowsSetup& setup);

}  // namespace launcher
