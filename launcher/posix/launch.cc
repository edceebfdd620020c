#include "launcher/posix/launch.h"

#include <cstdlib>

#include "platform/posix/x11_access.h"

namespace launcher {

namespace {

namespace da = platform::display_access;
namespace pl = platform::launch;

std::string env_or(const char* name, std::string fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::string(value) : fallback;
}

// The window's account. The window never runs as root, whatever the
// setting says.
Result<platform::walled::Account> find_window_account(const Setup& setup) {
  auto account = platform::walled::find_account(setup.window_account);
  if (!account) return std::unexpected(account.error());
  if (account->uid == 0) {
    return std::unexpected(platform::io_error(platform::IoKind::PermissionDenied, "the window's account is root"));
  }
  return account;
}

// The window's account when `identity` names it.
Result<platform::walled::Account> window_account(std::string_view identity, const Setup& setup) {
  auto account = find_window_account(setup);
  if (!account) return std::unexpected(account.error());
  if (identity != platform::walled::account_sid(*account)) {
    return std::unexpected(
        platform::io_error(platform::IoKind::InvalidInput, "not the uid of the window's account"));
  }
  return account;
}

// The environment of the window and the helper runs: PATH and the display's
// variables, nothing else.
std::vector<std::string> display_environment(const da::Display& display) {
  std::vector<std::string> env{std::string(kPath)};
  for (auto& v : display.environment()) env.push_back(std::move(v));
  return env;
}

// The display named by this run's own environment, as the launcher gave it.
da::Display own_display() {
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const char* x = std::getenv("DISPLAY");
  auto display = da::display_from_environment(wayland ? wayland : "", x ? x : "");
  if (const char* authority = std::getenv("XAUTHORITY"); authority != nullptr && *authority == '/') {
    display.x_authority = authority;
  }
  return display;
}

// A display reached only through an X server: its access is the server's
// own list, changed by a client of the server.
bool x_only(const da::Display& display) { return display.wayland_socket.empty() && !display.x_display.empty(); }

// The helper runs' environment: PATH, the session's display and the window
// account when it is not the installed one (so that a helper run checks its
// argument against the same account).
std::vector<std::string> helper_environment(const da::Display& display, const Setup& setup) {
  auto env = display_environment(display);
  if (display.x_authority) env.push_back("XAUTHORITY=" + display.x_authority->string());
  if (setup.window_account != Setup{}.window_account) env.push_back("MIRELOT_WINDOW_ACCOUNT=" + setup.window_account);
  return env;
}

}  // namespace

Setup Setup::from_environment() {
  Setup setup;
  setup.window_account = env_or("MIRELOT_WINDOW_ACCOUNT", setup.window_account);
  setup.sessions_dir = env_or("MIRELOT_SESSIONS_DIR", setup.sessions_dir.string());
  setup.cgroup_root = env_or("MIRELOT_CGROUP_ROOT", setup.cgroup_root.string());
  setup.runtime_base = env_or("MIRELOT_USER_RUNTIME_DIR", setup.runtime_base.string());
  setup.socket_dir = env_or("MIRELOT_LAUNCHER_DIR", setup.socket_dir.string());
  setup.broker_account = env_or("MIRELOT_BROKER_ACCOUNT", setup.broker_account);
  return setup;
}

std::vector<std::string> WindowToken::environment() const { return display_environment(display); }

Result<WindowToken> make_window_token(std::uint32_t session_id, std::uint32_t /*flags*/, const Setup& setup) {
  // The window's integrity level (raised, or medium-plus for an assistive
  // window) has no counterpart here: the account alone sets it apart.
  auto account = find_window_account(setup);
  if (!account) return std::unexpected(account.error());
  auto display = da::find_session_display(session_id, setup.sessions_dir, setup.runtime_base);
  if (!display) return std::unexpected(display.error());
  return WindowToken{platform::walled::account_sid(*account), *account, *display,
                     da::find_session_cgroup(session_id, setup.sessions_dir, setup.cgroup_root)};
}

Result<pl::Process> start_as_user(const WindowToken& token, const std::filesystem::path& program,
                                  std::vector<std::string> arguments, std::optional<std::string> secret) {
  pl::Invocation what;
  what.program = program;
  what.arguments = std::move(arguments);
  what.environment = token.environment();
  what.account = token.account;
  what.secret = std::move(secret);
  what.cgroup_procs = token.session_cgroup;
  return pl::start(what);
}

Result<WindowOutcome> start_approval_window(const WindowToken& token, const std::filesystem::path& program,
                                            const std::string& nonce, std::uint32_t flags, const Setup& setup) {
  auto process = start_as_user(
      token, program, {"--nonce-fd", std::to_string(pl::kSecretDescriptor), "--options", options_text(flags)}, nonce);
  if (!process) return std::unexpected(process.error());
  auto waited = process->wait(setup.window_watch);
  if (!waited) return std::unexpected(waited.error());
  if (!*waited) return Running{process->pid()};
  return Exited{**waited, process->pid()};
}

Result<pl::Process> start_helper(const std::filesystem::path& own, std::vector<std::string> arguments,
                                 std::uint32_t session_id, const Setup& setup) {
  auto display = da::find_session_display(session_id, setup.sessions_dir, setup.runtime_base);
  if (!display) return std::unexpected(display.error());
  pl::Invocation what;
  what.program = own;
  what.arguments = std::move(arguments);
  what.environment = helper_environment(*display, setup);
  // An X server is spoken to as the person, who alone may read the
  // authority file and whose server lets the person's own uid in.
  if (x_only(*display)) {
    if (!display->user) return std::unexpected(platform::io_error(platform::IoKind::NotFound, "no user of the display"));
    auto person = platform::walled::find_account_by_uid(*display->user);
    if (!person) return std::unexpected(person.error());
    what.account = *person;
  }
  return pl::start(what);
}

Result<std::uint32_t> run_helper(const std::filesystem::path& own, std::vector<std::string> arguments,
                                 std::uint32_t session_id, const Setup& setup) {
  auto process = start_helper(own, std::move(arguments), session_id, setup);
  if (!process) return std::unexpected(process.error());
  auto waited = process->wait(setup.grant_bound);
  if (!waited) return std::unexpected(waited.error());
  // A run still going at the bound, or one whose wait failed, is ended; the
  // error then carries no OS code.
  if (!*waited) {
    (void)process->kill();
    return std::unexpected(platform::io_error(platform::IoKind::TimedOut, "the helper run did not end in time"));
  }
  return **waited;
}

std::uint32_t run_service(std::span<const std::string> args, const Setup& setup) {
  auto request = parse_launch_args(args);
  if (!request) return kBadArguments;

  // The launcher's own file, for the helper runs; the window program lies in
  // the same folder.
  auto own = setup.own_program ? Result<std::filesystem::path>(*setup.own_program) : pl::own_program();
  if (!own || !own->has_parent_path() || own->parent_path() == *own) return kNoProgramPath;
  auto window_program = own->parent_path() / kWindowProgram;

  std::uint32_t flags = pack_policy(request->policy);
  auto token = make_window_token(request->session_id, flags, setup);
  if (!token) return band(kWindowNotStarted, error_number(token.error().code));

  auto granted = run_helper(*own, {"--grant", token->logon_sid}, request->session_id, setup);
  if (!granted) return band(kGrantNotRun, error_number(granted.error().code));
  if (*granted != 0) return band(kGrantFailed, *granted);

  auto outcome = start_approval_window(*token, window_program, request->nonce, flags, setup);
  std::uint32_t watched = 0;
  if (outcome) {
    if (auto* running = std::get_if<Running>(&*outcome)) watched = running->pid;
  }
  // The revoke run waits for a running window and revokes at once otherwise;
  // it is not waited for, and a failure to start it is not reported.
  (void)start_helper(*own, {"--revoke", token->logon_sid, std::to_string(watched)}, request->session_id, setup);

  if (!outcome) return band(kWindowNotStarted, error_number(outcome.error().code));
  if (auto* exited = std::get_if<Exited>(&*outcome); exited && exited->exit_code != 0) {
    return band(kWindowFailed, exited->exit_code);
  }
  return 0;
}

std::string describe_result(std::uint32_t code) {
  // The system's description of the error number a band carries.
  // 0: a failure without one (a helper run that did not end in time).
  auto error = [](std::uint32_t number) -> std::string {
    if (number == 0) return "no system error number";
    return platform::io_error_from_errno(static_cast<int>(number)).message + " (error " + std::to_string(number) + ")";
  };
  if (code == 0) return "the window was started";
  if (code == kBadArguments) return "the start arguments are not valid";
  if (code == kNoProgramPath) return "the launcher's own program path cannot be read";
  if (code >= kWindowFailed) return "the approval window ended with exit code " + std::to_string(code - kWindowFailed);
  if (code >= kWindowNotStarted) return "the approval window could not be started: " + error(code - kWindowNotStarted);
  if (code >= kGrantFailed) {
    return "the display access grant ended with exit code " + std::to_string(code - kGrantFailed);
  }
  if (code >= kGrantNotRun) return "the display access grant could not be run: " + error(code - kGrantNotRun);
  return "result code " + std::to_string(code);
}

Result<void> grant_desktop(std::string_view identity, const Setup& setup) {
  auto account = window_account(identity, setup);
  if (!account) return std::unexpected(account.error());
  auto display = own_display();
  if (x_only(display)) return platform::x11_access::add_local_user({display.x_display, display.x_authority}, setup.window_account);
  return da::grant(display, account->uid);
}

Result<void> revoke_desktop(std::string_view identity, const Setup& setup) {
  auto account = window_account(identity, setup);
  if (!account) return std::unexpected(account.error());
  auto display = own_display();
  if (x_only(display)) {
    return platform::x11_access::remove_local_user({display.x_display, display.x_authority}, setup.window_account);
  }
  return da::revoke(display, account->uid);
}

void wait_for_process(std::uint32_t pid) { pl::wait_for_pid(pid); }

int main(std::span<const std::string> args, const Setup& setup, int (*serve)(const Setup&)) {
  // The window's identity on these command lines is its account's uid in
  // decimal; anything else is refused before any wait or edit.
  auto choice = choose_mode(args, [&setup](std::string_view text) { return window_account(text, setup).has_value(); });
  switch (choice.mode) {
    case Mode::Service:
      return serve(setup);
    case Mode::Refused:
      return 1;
    case Mode::Grant:
      return grant_desktop(choice.identity, setup) ? 0 : 1;
    case Mode::Revoke:
      if (choice.wait_for) wait_for_process(*choice.wait_for);
      return revoke_desktop(choice.identity, setup) ? 0 : 1;
  }
  return 1;
}

}  // namespace launcher
