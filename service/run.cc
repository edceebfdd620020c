#include "service/run.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "bridge/async/accept.h"
#include "bridge/async/lanes.h"
#include "bridge/async/notify.h"
#include "platform/fs.h"
#include "platform/local_stream.h"
#include "platform/open_files.h"
#include "platform/service.h"
#include "platform/service_socket.h"
#include "platform/std_streams.h"
#include "platform/walled.h"
#include "service/admission.h"
#include "service/consent_connection.h"
#include "service/folders.h"
#include "service/host_state.h"
#include "service/policy.h"
#include "service/service_log.h"
#include "service/start_launcher.h"

namespace host {

namespace {

using Acceptor = platform::local::Acceptor;
namespace service_socket = platform::service_socket;
namespace walled = platform::walled;

enum class Served { Broker, Consent };

// A self-check that ends the run: one line naming the reason on standard
// error (the terminal, or the journal under the service manager), beside the
// exit code that the service manager records.
std::uint32_t self_check_failed(std::uint32_t code, const std::string& reason) {
  std::cerr << "mirelot_broker: " << reason << " (exit code " << code << ")" << std::endl;
  return code;
}

// Accepts the clients of one socket until its acceptor is closed. The clients
// are spread over the lanes: each one's socket and task stay on one lane, its
// task on a strand of it; a broker-socket client first takes a greeting
// permit, and is closed at once when none is free.
asio::awaitable<void> accept_loop(std::shared_ptr<Acceptor> acceptor, Served which, std::shared_ptr<HostState> host,
                                  std::shared_ptr<const AdmissionRules> rules, bridge::async::Lanes& lanes) {
  co_await bridge::async::accept_clients(
      *acceptor, [&] { return lanes.next(); },
      [](const std::error_code& ec) { return service_socket::accept_error_pause(ec.value()); },
      [&](platform::local::Stream socket) {
        const auto strand = asio::make_strand(socket.get_executor());
        if (which == Served::Broker) {
          auto permit = host->greeting.try_acquire();
          if (!permit) return;  // the client's socket closes here, unanswered
          asio::co_spawn(strand, serve_broker_connection(std::move(socket), host, std::move(*permit), rules),
                         asio::detached);
        } else {
          asio::co_spawn(strand, serve_consent_connection(std::move(socket), host, rules->hello_timeout),
                         asio::detached);
        }
      });
}

// Runs the accept loops of both sockets on this strand until `stop` wakes,
// then closes their acceptors, which ends them.
asio::awaitable<void> accept_loops(std::shared_ptr<Acceptor> broker, std::shared_ptr<Acceptor> consent,
                                   std::shared_ptr<HostState> host, std::shared_ptr<const AdmissionRules> rules,
                                   bridge::async::Lanes& lanes, bridge::async::Notify& stop) {
  const auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, accept_loop(broker, Served::Broker, host, rules, lanes), asio::detached);
  asio::co_spawn(executor, accept_loop(consent, Served::Consent, host, rules, lanes), asio::detached);
  co_await stop.wait();
  std::error_code ignored;
  broker->close(ignored);
  consent->close(ignored);
}

// Ends every person's tracked tasks (the tick task among them) and waits
// until each has ended. The people lock is held throughout, so no person is
// started or looked up meanwhile.
asio::awaitable<void> stop_people(HostState& host) {
  auto people = co_await host.people.lock();
  for (auto& [sid, person] : *people) {
    bridge::async::TaskSet tasks = person.broker->tasks.take();
    tasks.abort_all();
    co_await tasks.join();
  }
}

}  // namespace

std::string broker_pipe_sddl(std::string_view sid) {
  const std::string own(sid);
  return "O:" + own + "D:P(A;;GA;;;" + own + ")(A;;0x120083;;;AU)";
}

std::string consent_pipe_sddl(std::string_view sid) {
  const std::string own(sid);
  return "O:" + own + "D:P(A;;GA;;;" + own + ")(A;;0x120083;;;LS)";
}

asio::awaitable<std::uint32_t> serve_until_stopped(Acceptor broker, Acceptor consent, std::shared_ptr<HostState> host,
                                                   std::shared_ptr<const AdmissionRules> rules,
                                                   bridge::async::Lanes& lanes, ServiceLog& log) {
  auto broker_acceptor = std::make_shared<Acceptor>(std::move(broker));
  auto consent_acceptor = std::make_shared<Acceptor>(std::move(consent));

  // The stop signal is raised on another thread; it only stores a wake here.
  auto stop = std::make_shared<bridge::async::Notify>();
  platform::service::StopSignal& signal = platform::service::stop_signal();
  signal.set_listener([stop] { stop->notify(); });

  platform::service::report_running();
  log_line(log, "listening");
  co_await accept_loops(broker_acceptor, consent_acceptor, host, rules, lanes, *stop);
  signal.set_listener({});
  (void)signal.try_take();

  co_await stop_people(*host);
  log_line(log, "stopped");
  co_return kExitStopped;
}

#ifndef _WIN32
namespace {

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

ServiceSetup setup_from_environment() {
  ServiceSetup setup;
  setup.data_root = data_root();
  if (auto dir = env("MIRELOT_RUN_DIR")) setup.run_dir = *dir;
  if (auto dir = env("MIRELOT_LAUNCHER_DIR")) setup.launcher_dir = *dir;
  if (auto name = env("MIRELOT_BROKER_ACCOUNT")) setup.broker_account = *name;
  if (auto name = env("MIRELOT_WINDOW_ACCOUNT")) setup.window_account = *name;
  if (auto dir = env("MIRELOT_PROC_DIR")) setup.login_records.proc_dir = *dir;
  if (auto dir = env("MIRELOT_SESSIONS_DIR")) setup.login_records.sessions_dir = *dir;
  if (auto dir = env("MIRELOT_USERS_DIR")) setup.login_records.users_dir = *dir;
  if (auto tick = env("MIRELOT_EVENT_TICK_MS")) {
    unsigned ms = 0;
    const auto [end, ec] = std::from_chars(tick->data(), tick->data() + tick->size(), ms);
    if (ec == std::errc{} && end == tick->data() + tick->size() && ms >= 1 && ms <= kEventTaskTick.count()) {
      setup.event_tick = std::chrono::milliseconds(ms);
    }
  }
  if (auto dir = env("MIRELOT_CONFIG_DIR")) setup.policy = platform::registry::files_in(*dir);
  return setup;
}

asio::awaitable<std::uint32_t> run_service(ServiceSetup setup, bridge::async::Lanes& lanes) {
  // The process must be the broker's account, confined: not root, no
  // capability.
  auto account = walled::find_account(setup.broker_account);
  auto held = walled::own_privileges();
  if (!account || !held || held->effective_uid != account->uid || held->real_uid != account->uid) {
    co_return self_check_failed(kExitNotOwnAccount, "not running as the broker's account " + setup.broker_account);
  }
  if (!walled::is_confined(*held)) {
    co_return self_check_failed(kExitPrivileged, "running as root or holding a capability");
  }
  auto broker_folder = prepare_broker_folder(setup.data_root, account->uid);
  if (!broker_folder) {
    co_return self_check_failed(kExitFolders, "the data folder " + setup.data_root.string() +
                                                  " is missing or open to others: " + broker_folder.error().text());
  }

  ServiceLog log = open_service_log(*broker_folder / "service.log");
  log_line(log, format_started_line(setup.broker_account, "no capabilities"));

  auto window = walled::find_account(setup.window_account);
  WindowClient client;
  client.account = setup.window_account;
  client.account_sid = window ? walled::account_sid(*window) : std::string();
  const LauncherSettings launcher{setup.launcher_socket(), setup.launcher_uid};
  client.launcher = std::make_shared<const Launcher>(
      [launcher](std::uint32_t session, const std::string& nonce, std::uint32_t flags) {
        return start_launcher(launcher, session, nonce, flags);
      });
  client.policy_flags = [files = setup.policy] { return window_policy_flags(files); };
  client.integrity = platform::walled::kNoIntegrityLevels;
  client.login_records = setup.login_records;
  auto host = make_host_state(*broker_folder, setup.broker_account, computer_name(), std::move(client));

  auto rules = std::make_shared<AdmissionRules>();
  rules->persons = walled::login_range(setup.login_defs);
  rules->persons.broker_uid = account->uid;
  if (window) rules->persons.window_uid = window->uid;
  rules->policy = setup.policy;
  rules->hello_timeout = setup.hello_timeout;
  rules->login_records = setup.login_records;
  rules->event_tick = setup.event_tick;
  rules->runtime = lanes.executor(0);
  rules->folder_closed = [uid = account->uid](const std::filesystem::path& folder) {
    return check_folder_closed(folder, uid);
  };

  // The run folder must let every caller reach the sockets; the service
  // manager normally makes it, this only fills in where it is missing.
  (void)platform::fs::create_dirs(setup.run_dir, 0755);
  auto broker_listener = service_socket::listen_first(setup.broker_socket(), service_socket::kBrokerSocketMode);
  auto consent_listener =
      service_socket::listen_first(setup.consent_socket(), service_socket::kConsentSocketMode,
                                   window ? std::optional<std::uint32_t>(window->gid) : std::nullopt);
  if (!broker_listener || !consent_listener) {
    log_line(log, "could not take the pipes");
    const auto& failed = broker_listener ? consent_listener.error() : broker_listener.error();
    co_return self_check_failed(kExitSockets, "could not take the sockets in " + setup.run_dir.string() + ": " +
                                                  failed.text());
  }

  const auto executor = co_await asio::this_coro::executor;
  auto broker_adopted = platform::local::adopt_acceptor(executor, broker_listener->release_handle());
  auto consent_adopted = platform::local::adopt_acceptor(executor, consent_listener->release_handle());
  if (!broker_adopted || !consent_adopted) {
    log_line(log, "could not take the pipes");
    co_return kExitSockets;
  }
  co_return co_await serve_until_stopped(std::move(*broker_adopted), std::move(*consent_adopted), std::move(host),
                                         std::move(rules), lanes, log);
}
#endif

std::uint32_t run_service_body(const ServiceSetup& setup) {
  // Each client holds a descriptor, and each reply waiting for its client's
  // read one more: the usual soft limit of 1,024 would end accepting long
  // before the people's own connection limits do. Failing, the service
  // still runs within the limit it has.
  (void)platform::raise_open_file_limit();
  try {
    const unsigned threads = std::max(2u, std::thread::hardware_concurrency());
    std::optional<bridge::async::Lanes> lanes;
    try {
      lanes.emplace(threads);
    } catch (...) {
      // A lane's thread could not be started: the run never began.
      return self_check_failed(kExitRuntime, "could not start the runtime's threads");
    }
    // This thread waits on a condition variable rather than a future: a
    // future's wait is a bare futex call, which ThreadSanitizer does not see
    // as blocking, so a stop signal delivered to this thread during it would
    // never be handled in that build.
    std::mutex mutex;
    std::condition_variable ended;
    std::optional<std::uint32_t> code;
    asio::co_spawn(asio::make_strand(lanes->executor(0)), run_service(setup, *lanes),
                   [&](std::exception_ptr failed, std::uint32_t result) {
                     const auto value = failed ? self_check_failed(kExitRuntime, "the service run failed") : result;
                     std::lock_guard lock(mutex);
                     code = value;
                     ended.notify_all();
                   });
    std::uint32_t result = 0;
    {
      std::unique_lock lock(mutex);
      ended.wait(lock, [&] { return code.has_value(); });
      result = *code;
    }
    // What still runs (open connections, the people's event tasks) is
    // dropped with the runtime.
    lanes.reset();
    return result;
  } catch (...) {
    return self_check_failed(kExitRuntime, "could not make the runtime");
  }
}

int run_program(std::span<const std::string> args, const ServiceSetup& setup) {
  auto code = platform::service::run_foreground(
      "MirelotBroker", args, [&](const std::vector<std::string>&) { return run_service_body(setup); });
  if (!code) {
    // Written as bytes: a text-mode stream would end the line with "\r\n"
    // on Windows.
    platform::write_stderr("This is Mirelot's broker service, for Windows to start: " + code.error().text() + "\n");
    return 1;
  }
  return platform::service::exit_status(*code);
}

}  // namespace host
