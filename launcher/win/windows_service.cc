#include "launcher/win/windows_service.h"

#include <filesystem>
#include <variant>
#include <vector>

#include "platform/launch.h"
#include "platform/std_streams.h"
#include "platform/win/service.h"
#include "platform/rules/service.h"

namespace launcher {

namespace {

namespace pw = platform::window;

// How the window's start went: still running after the watch, or ended with
// its code.
struct WindowRunning {
  std::uint32_t pid = 0;
};
struct WindowExited {
  std::uint32_t exit_code = 0;
};

std::expected<std::variant<WindowRunning, WindowExited>, platform::IoError> start_approval_window(
    const pw::WindowToken& token, const std::filesystem::path& program, const std::string& nonce, std::uint32_t flags,
    const WindowsSetup& setup) {
  auto process = pw::start_as_user(token.token.get(), program, windows_window_arguments(nonce, flags));
  if (!process) return std::unexpected(process.error());
  auto waited = process->wait(setup.window_watch);
  if (!waited) return std::unexpected(waited.error());
  if (!*waited) return WindowRunning{process->pid()};
  return WindowExited{**waited};
}

}  // namespace

std::uint32_t run_windows_service(std::span<const std::string> args, const WindowsSetup& setup) {
  auto request = parse_launch_args(args);
  if (!request) return kBadArguments;

  // The launcher's own file, for the helper runs; the window program lies in
  // the same folder.
  auto own = platform::launch::own_program();
  if (!own || !own->has_parent_path() || own->parent_path() == *own) return kNoProgramPath;
  const auto window_program = own->parent_path() / kWindowProgram;

  const std::uint32_t flags = pack_policy(request->policy);
  auto token = setup.make_window_token(request->session_id, flags);
  if (!token) return band(kWindowNotStarted, error_number(token.error().code));

  auto granted = pw::run_helper(*own, "--grant " + token->logon_sid, request->session_id, setup.grant_bound);
  if (!granted) return band(kGrantNotRun, error_number(granted.error().code));
  if (*granted != 0) return band(kGrantFailed, *granted);

  auto outcome = start_approval_window(*token, window_program, request->nonce, flags, setup);
  std::uint32_t watched = 0;
  if (outcome) {
    if (auto* running = std::get_if<WindowRunning>(&*outcome)) watched = running->pid;
  }
  // The revoke run waits for a running window and revokes at once otherwise;
  // it is not waited for, and a failure to start it is not reported.
  (void)pw::start_helper(*own, "--revoke " + token->logon_sid + " " + std::to_string(watched), request->session_id);

  if (!outcome) return band(kWindowNotStarted, error_number(outcome.error().code));
  if (auto* exited = std::get_if<WindowExited>(&*outcome); exited && exited->exit_code != 0) {
    return band(kWindowFailed, exited->exit_code);
  }
  return 0;
}

int windows_main(std::span<const std::string> args, const WindowsSetup& setup) {
  const auto choice = choose_mode(args, is_logon_sid_text);
  switch (choice.mode) {
    case Mode::Service: {
      auto done = platform::service::run_dispatcher(
          platform::service::kLauncherService,
          [&setup](const std::vector<std::string>& service_args) { return run_windows_service(service_args, setup); });
      if (done) return 0;
      // Written as bytes: a text-mode stream would end the line with "\r\n".
      platform::write_stderr("This is part of Mirelot's broker service, for Windows to start: " + done.error().text() +
                             "\n");
      return 1;
    }
    case Mode::Refused:
      return 1;
    case Mode::Grant:
      return pw::grant_desktop(choice.identity) ? 0 : 1;
    case Mode::Revoke:
      if (choice.wait_for) platform::launch::wait_for_pid(*choice.wait_for);
      return pw::revoke_desktop(choice.identity) ? 0 : 1;
  }
  return 1;
}

}  // namespace launcher
