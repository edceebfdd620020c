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
#include <iostream>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "bridge/async/accept.h"
#include "bridge/async/lanes.h"
#include "bridge/async/notify.h"
#include "platform/local_stream.h"
#include "platform/open_files.h"
#include "platform/service.h"
#include "platform/std_streams.h"
#include "service/admission.h"
#include "service/consent_connection.h"
#include "service/folders.h"
#include "service/host_state.h"
#include "service/policy.h"
#include "service/run_system.h"
#include "service/service_log.h"

namespace host {

namespace {

using Acceptor = platform::local::Acceptor;

enum class Served { Broker, Consent };

// A self-check that ends the run: one line naming the reason on standard
// error (the terminal, or the journal under the service manager), beside the
// exit code that the service manager records.
std::uint32_t self_check_failed(std::uint32_t code, const std::string& reason) {
  std::cerr << "mirelot_broker: " << reason << " (exit code " << code << ")" << std::endl;
  return code;
}

// A step that ended the run: its line, when it has one, and its code.
std::uint32_t ended(const RunFailure& failure) {
  if (failure.reason.empty()) return failure.code;
  return self_check_failed(failure.code, failure.reason);
}

// Accepts the clients of one socket until its acceptor is closed. The clients
// are spread over the lanes: each one's socket and task stay on one lane, its
// task on a strand of it; a broker-socket client first takes a greeting
// (see `greet_at_accept`), and is closed at once when it gets none.
asio::awaitable<void> accept_loop(std::shared_ptr<Acceptor> acceptor, Served which, std::shared_ptr<HostState> host,
                                  std::shared_ptr<const AdmissionRules> rules, bridge::async::Lanes& lanes) {
  co_await bridge::async::accept_clients(
      *acceptor, [&] { return lanes.next(); },
      platform::local::accept_error_pause,
      [&](platform::local::Stream socket) {
        const auto strand = asio::make_strand(socket.get_executor());
        if (which == Served::Broker) {
          auto greeting = greet_at_accept(*host, socket, *rules);
          if (!greeting) return;  // the client's socket closes here, unanswered
          asio::co_spawn(strand, serve_broker_connection(std::move(socket), host, std::move(*greeting), rules),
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

asio::awaitable<std::uint32_t> run_service(ServiceSetup setup, bridge::async::Lanes& lanes) {
  // Lives until the run ends: it holds what marks the endpoints as taken.
  RunSystem system(setup);
  // Nothing is logged before the folders are known to be the service's own.
  auto own = system.check_self();
  if (!own) co_return ended(own.error());
  auto broker_folder = system.prepare_broker_folder(setup.data_root);
  if (!broker_folder) co_return ended(broker_folder.error());
  // Nor while another instance serves: the log is that instance's.
  auto claimed = system.claim_endpoints();
  if (!claimed) co_return ended(claimed.error());

  ServiceLog log = open_service_log(*broker_folder / "service.log");
  log_line(log, format_started_line(own->account, own->holding));

  WindowClient client;
  client.policy_flags = [files = setup.policy] { return window_policy_flags(files); };
  system.fill_window_client(client);
  auto host = make_host_state(*broker_folder, own->account, computer_name(), std::move(client));

  auto rules = std::make_shared<AdmissionRules>();
  rules->policy = setup.policy;
  rules->hello_timeout = setup.hello_timeout;
  rules->event_tick = setup.event_tick;
  rules->runtime = lanes.executor(0);
  system.fill_admission_rules(*rules);

  auto endpoints = co_await system.listen_first(lanes);
  if (!endpoints) {
    if (!endpoints.error().logged.empty()) log_line(log, endpoints.error().logged);
    co_return ended(endpoints.error());
  }
  co_return co_await serve_until_stopped(std::move(endpoints->broker), std::move(endpoints->consent), std::move(host),
                                         std::move(rules), lanes, log);
}

std::uint32_t run_on_service_thread(const std::function<asio::awaitable<std::uint32_t>()>& run) {
  // A runtime of this thread alone: the run's steps and the accept loops
  // wait on nothing that a lane does, so a lane busy with a person's
  // synchronous work (file writes under the broker lock, starting the
  // window) never keeps a client from being accepted.
  asio::io_context service(1);
  std::optional<std::uint32_t> code;
  asio::co_spawn(service, run(), [&](std::exception_ptr failed, std::uint32_t result) {
    code = failed ? self_check_failed(kExitRuntime, "the service run failed") : result;
  });
  service.run();
  return code.value_or(kExitRuntime);
}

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
    const std::uint32_t result = run_on_service_thread([&] { return run_service(setup, *lanes); });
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
