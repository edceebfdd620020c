/*
 * Runs the broker service's system steps on Linux. Setup comes from environment variables, and the
 * steps share what they learn through a private State. check_self records the account that
 * prepare_broker_folder and fill_admission_rules rely on. fill_window_client records the window
 * account that fill_admission_rules and listen_first use. claim_endpoints keeps the locks that
 * listen_first turns into listeners. prepare_data_root serves the folder-preparation mode on its
 * own.
 */
#include "service/posix/run_system.h"

#include <asio/this_coro.hpp>

#include <charconv>
#include <cstdlib>
#include <optional>
#include <utility>

#include "platform/fs.h"
#include "platform/posix/service_socket.h"
#include "platform/posix/unix_socket.h"
#include "platform/std_streams.h"
#include "service/posix/folders.h"
#include "service/posix/start_launcher.h"
#include "service/run.h"
#include "platform/posix/walled.h"

namespace host {

namespace walled = platform::walled;
namespace service_socket = platform::service_socket;

namespace {

// Tells an unset variable from an empty one: an empty value still overrides the default.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

ServiceSetup setup_from_environment() {
  ServiceSetup setup;
  setup.data_root = data_root();
  auto system = std::make_shared<SystemSetup>();
  // Each override is taken as given, without checks; an unset variable leaves the SystemSetup
  // default in place.
  if (auto dir = env("MIRELOT_RUN_DIR")) system->run_dir = *dir;
  if (auto dir = env("MIRELOT_LAUNCHER_DIR")) system->launcher_dir = *dir;
  if (auto name = env("MIRELOT_BROKER_ACCOUNT")) system->broker_account = *name;
  if (auto name = env("MIRELOT_WINDOW_ACCOUNT")) system->window_account = *name;
  if (auto dir = env("MIRELOT_PROC_DIR")) system->login_records.proc_dir = *dir;
  if (auto dir = env("MIRELOT_SESSIONS_DIR")) system->login_records.sessions_dir = *dir;
  if (auto dir = env("MIRELOT_USERS_DIR")) system->login_records.users_dir = *dir;
  // The tick is used only when the whole string is a decimal from 1 to kEventTaskTick. "250" is
  // taken when that bound is at least 250, while "250ms", "0" or a value over the bound leave
  // event_tick unchanged.
  if (auto tick = env("MIRELOT_EVENT_TICK_MS")) {
    unsigned ms = 0;
    const auto [end, ec] = std::from_chars(tick->data(), tick->data() + tick->size(), ms);
    if (ec == std::errc{} && end == tick->data() + tick->size() && ms >= 1 && ms <= kEventTaskTick.count()) {
      setup.event_tick = std::chrono::milliseconds(ms);
    }
  }
  if (auto dir = env("MIRELOT_CONFIG_DIR")) setup.policy = platform::registry::files_in(*dir);
  setup.system = std::move(system);
  return setup;
}

// What the run learns as it goes: the broker's account once checked, the
// window's account when it exists, the sockets' locks once claimed (or why
// they could not be taken, when it was not another instance), and the two
// listeners, which then hold each socket's lock and file for as long as the
// run serves.
struct RunSystem::State {
  SystemSetup setup;
  walled::Account account;
  std::optional<walled::Account> window;
  platform::OwnedHandle broker_lock;
  platform::OwnedHandle consent_lock;
  std::optional<platform::IoError> lock_failed;
  service_socket::Listener broker;
  service_socket::Listener consent;
};

// Without a system setup, the SystemSetup defaults apply.
RunSystem::RunSystem(const ServiceSetup& setup) : state_(std::make_unique<State>()) {
  if (setup.system) state_->setup = *setup.system;
}

RunSystem::~RunSystem() = default;

std::expected<OwnAccount, RunFailure> RunSystem::check_self() {
  // The process must be the broker's account, confined: not root, no
  // capability.
  const SystemSetup& setup = state_->setup;
  auto account = walled::find_account(setup.broker_account);
  auto held = walled::own_privileges();
  // Both the real and the effective uid must equal the account's uid. A failed lookup of the
  // account or of the process's privileges is refused the same way.
  if (!account || !held || held->effective_uid != account->uid || held->real_uid != account->uid) {
    return std::unexpected(
        RunFailure{kExitNotOwnAccount, "not running as the broker's account " + setup.broker_account});
  }
  // Confinement is checked only after the uid matches, so a wrong account is reported ahead of
  // held privileges.
  if (!walled::is_confined(*held)) {
    return std::unexpected(RunFailure{kExitPrivileged, "running as root or holding a capability"});
  }
  // Every later use of the broker uid reads this field, so this step must succeed before those
  // steps run.
  state_->account = *account;
  return OwnAccount{setup.broker_account, "no capabilities"};
}

std::expected<std::filesystem::path, RunFailure> RunSystem::prepare_broker_folder(const std::filesystem::path& root) {
  auto folder = host::prepare_broker_folder(root, state_->account.uid);
  if (!folder) {
    return std::unexpected(RunFailure{
        kExitFolders, "the data folder " + root.string() + " is missing or open to others: " + folder.error().text()});
  }
  return *folder;
}

std::expected<void, RunFailure> RunSystem::claim_endpoints() {
  const SystemSetup& setup = state_->setup;
  // The run folder must let every caller reach the sockets; the service
  // manager normally makes it, this only fills in where it is missing.
  (void)platform::fs::create_dirs(setup.run_dir, 0755);
  auto broker = service_socket::take_lock(setup.broker_socket());
  auto consent = service_socket::take_lock(setup.consent_socket());
  // An AlreadyExists from either lock ends the run at once, and both locks are checked for it
  // before any other error is considered.
  for (const auto* taken : {&broker, &consent}) {
    if (!*taken && taken->error().kind == platform::IoKind::AlreadyExists) {
      return std::unexpected(RunFailure{
          kExitSockets, "could not take the sockets in " + setup.run_dir.string() + ": " + taken->error().text(), {}});
    }
  }
  if (!broker || !consent) {
    // Any other lock failure is kept, the broker's first, and the run goes on until listen_first
    // reports it.
    state_->lock_failed = broker ? consent.error() : broker.error();
    return {};
  }
  state_->broker_lock = std::move(*broker);
  state_->consent_lock = std::move(*consent);
  return {};
}

void RunSystem::fill_window_client(WindowClient& client) {
  const SystemSetup& setup = state_->setup;
  auto window = walled::find_account(setup.window_account);
  if (window) state_->window = *window;
  // The run goes on without it (consent.sock then takes the broker's own
  // group), but no window can reach that socket: the operator is told once.
  if (!window && window.error().kind == platform::IoKind::NotFound) {
    platform::write_stderr("mirelot_broker: the window's account " + setup.window_account +
                           " does not exist; the approval window cannot connect until it does\n");
  }
  client.account = setup.window_account;
  // With no account found, the sid is empty.
  client.account_sid = window ? walled::account_sid(*window) : std::string();
  const LauncherSettings launcher{setup.launcher_socket(), setup.launcher_uid};
  // The closure holds its own copy of the launcher settings, so it does not depend on this
  // RunSystem staying alive.
  client.launcher = std::make_shared<const Launcher>(
      [launcher](const std::string& person, std::uint32_t session, const std::string& nonce, std::uint32_t flags) {
        return start_launcher(launcher, person, session, nonce, flags);
      });
  client.integrity = walled::kNoIntegrityLevels;
  client.login_records = setup.login_records;
  client.console = [](const std::string& line) { platform::write_stderr(line); };
}

void RunSystem::fill_admission_rules(AdmissionRules& rules) {
  const SystemSetup& setup = state_->setup;
  // window_uid is set only when fill_window_client found the window account before this call.
  rules.persons = walled::login_range(setup.login_defs);
  rules.persons.broker_uid = state_->account.uid;
  if (state_->window) rules.persons.window_uid = state_->window->uid;
  rules.login_records = setup.login_records;
  // The closure captures the uid by value, not the State.
  rules.folder_closed = [uid = state_->account.uid](const std::filesystem::path& folder) {
    return check_folder_closed(folder, uid);
  };
  rules.console = [](const std::string& line) { platform::write_stderr(line); };
}

asio::awaitable<std::expected<Endpoints, RunFailure>> RunSystem::listen_first(bridge::async::Lanes&) {
  const SystemSetup& setup = state_->setup;
  auto failure = [&setup](const platform::IoError& failed) {
    return RunFailure{kExitSockets, "could not take the sockets in " + setup.run_dir.string() + ": " + failed.text(),
                      "could not take the sockets"};
  };
  // A lock failure kept by claim_endpoints surfaces here as the sockets failure.
  if (state_->lock_failed) co_return std::unexpected(failure(*state_->lock_failed));
  auto broker_listener = service_socket::listen_locked(std::move(state_->broker_lock), setup.broker_socket(),
                                                       service_socket::kBrokerSocketMode);
  auto consent_listener = service_socket::listen_locked(
      std::move(state_->consent_lock), setup.consent_socket(), service_socket::kConsentSocketMode,
      state_->window ? std::optional<std::uint32_t>(state_->window->gid) : std::nullopt);
  if (!broker_listener || !consent_listener) {
    // When both listens fail, the broker's error is reported.
    co_return std::unexpected(failure(broker_listener ? consent_listener.error() : broker_listener.error()));
  }

  // Kept in State before their handles go to the acceptors, so that each socket's lock and file
  // last as long as the run serves.
  state_->broker = std::move(*broker_listener);
  state_->consent = std::move(*consent_listener);
  const auto executor = co_await asio::this_coro::executor;
  auto broker = platform::unix_socket::adopt_acceptor(executor, state_->broker.release_handle());
  auto consent = platform::unix_socket::adopt_acceptor(executor, state_->consent.release_handle());
  if (!broker || !consent) co_return std::unexpected(failure(broker ? consent.error() : broker.error()));
  // Beside the log's "listening": a person at the console sees which
  // socket is the broker's.
  platform::write_stderr("mirelot_broker: listening on " + setup.broker_socket().string() + "\n");
  co_return Endpoints{std::move(*broker), std::move(*consent)};
}

std::expected<std::string, platform::IoError> prepare_data_root(const ServiceSetup& setup) {
  // Copied so that a missing system setup falls back to the defaults.
  const SystemSetup system = setup.system ? *setup.system : SystemSetup{};
  auto account = walled::find_account(system.broker_account);
  if (!account) return std::unexpected(account.error());
  auto prepared = prepare_folders(setup.data_root, account->uid);
  if (!prepared) return std::unexpected(prepared.error());
  // Setting the root aside starts the broker afresh: the person is told.
  if (!*prepared) return std::string();
  return set_aside_line(setup.data_root, **prepared, system.broker_account);
}

}  // namespace host
