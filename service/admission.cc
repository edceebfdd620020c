#include "service/admission.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <utility>

#include "bridge/broker/tick.h"
#include "bridge/records/identity.h"
#include "bridge/local/local.h"
#include "bridge/link/pairing.h"
#include "bridge/protocol/protocol.h"
#include "bridge/store/store.h"
#include "bridge/protocol/transport.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "service/event_task.h"
#include "service/folders.h"
#include "service/policy.h"
#include "service/window.h"

namespace host {

using platform::IoError;
using platform::IoKind;

namespace {

// The console is set only where an account is a uid (Linux): its lines name
// the account as "uid <n>".

// Tells the console that a client of `account` was refused and `why`, unless
// a client of that account was refused for the same text within the last
// minute. Keyed on the whole text, so that a new cause (the policy file's
// owner after its mode was fixed, another error of the person's folder) is
// told at once.
void tell_refused(const AdmissionRules& rules, const std::string& account, const std::string& why) {
  if (!rules.console || !rules.refusals_told) return;
  if (!rules.refusals_told->allow(account + "\n" + why)) return;
  rules.console("mirelot_broker: refused a connection from uid " + account + ": " + why + "\n");
}

constexpr std::string_view kNotAPerson = "it is not a person's account (only people's login accounts are served)";

// The console line of a person's broker that could not write one of the
// person's files; the broker limits how often.
std::string store_failure_line(const std::string& sid, const bridge::broker::StoreFailure& failure) {
  return "mirelot_broker: could not write " + platform::fs::path_to_utf8(failure.file) + " for uid " + sid + " (" +
         std::string(bridge::broker::operation_name(failure.operation)) + "): " + failure.error.text() + "\n";
}

}  // namespace

asio::awaitable<std::optional<std::string>> read_first_line(Socket& socket) {
  std::string line;
  for (;;) {
    char byte = 0;
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(&byte, 1),
                                                   asio::experimental::as_tuple(asio::use_awaitable));
    if (ec || n == 0) co_return std::nullopt;
    if (byte == '\n') co_return line;
    if (line.size() == kFirstLineMax) co_return std::nullopt;
    line.push_back(byte);
  }
}

asio::awaitable<std::optional<std::string>> read_first_line_within(Socket& socket,
                                                                   std::chrono::milliseconds timeout) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  // The line that loses to the deadline is refused anyway, so losing its
  // bytes loses nothing.
  // Named first: g++ 12 may destroy a temporary inside `co_await` twice.
  auto read = read_first_line(socket);
  auto deadline = timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  auto outcome = co_await (std::move(read) || std::move(deadline));
  if (outcome.index() != 0) co_return std::nullopt;
  co_return std::get<0>(std::move(outcome));
}

std::expected<Person, IoError> start_person(HostState& host, const std::string& sid, const AdmissionRules& rules) {
  namespace broker = bridge::broker;
  if (!platform::walled::is_person(sid, rules.persons)) {
    return std::unexpected(platform::io_error(IoKind::InvalidInput, "not a person"));
  }
  const std::filesystem::path folder = host.broker_folder / sid;
  if (auto made = platform::fs::create_dirs(folder, 0700); !made) return std::unexpected(made.error());
  if (!rules.folder_closed) return std::unexpected(platform::io_error(IoKind::PermissionDenied, "no folder check"));
  if (auto closed = rules.folder_closed(folder); !closed) return std::unexpected(closed.error());

  auto serial = bridge::identity::load_computer_serial(folder);
  if (!serial) return std::unexpected(serial.error());
  bridge::link::LinkHandle computer(*serial);
  auto keys = bridge::pairing::load_approval_keys(folder);
  if (!keys) return std::unexpected(keys.error());

  broker::BrokerSettings settings = broker::default_settings(folder, host.computer_name);
  settings.link = computer;
  auto store = bridge::store::open(settings.root);
  if (!store) return std::unexpected(store.error());
  auto port = std::make_shared<bridge::link::LinkHandle>(computer);
  bridge::async::BroadcastSender<broker::BridgeEvent> events(broker::kEventCapacity);
  auto state = broker::open(std::move(*store), settings, port, events, platform::system_clock().now_ms());
  if (!state) return std::unexpected(state.error());
  broker::Environment environment;
  if (rules.console) {
    environment.store_failed = [console = rules.console, sid](const broker::StoreFailure& failure) {
      console(store_failure_line(sid, failure));
    };
  }
  auto tokens = broker::draw_tokens(*environment.random);
  if (!tokens) return std::unexpected(tokens.error());

  // The service's brokers are walled: no own socket, no access files.
  auto person_broker =
      std::make_shared<broker::Broker>(settings, std::move(*state), std::move(*tokens), "", std::move(environment));
  broker::spawn_tracked(*person_broker, rules.runtime, broker::tick_task(person_broker));

  return make_person(sid, folder, std::move(computer), std::move(person_broker), std::move(*keys),
                     load_approvals(folder));
}

bool admits(const platform::walled::ClientIdentity& caller, const platform::walled::PersonRule& persons,
            const std::function<bool()>& sessions_disabled) {
  if (!platform::walled::is_person(caller.sid, persons)) return false;
  if (caller.integrity < kPersonIntegrity || caller.restricted || caller.app_container) return false;
  return !sessions_disabled();
}

std::optional<Greeting> greet_at_accept(HostState& host, Socket& socket, const AdmissionRules& rules) {
  auto account = platform::walled::account_at_accept(socket);
  if (!account) return std::nullopt;
  if (*account && !platform::walled::is_person(**account, rules.persons)) {
    tell_refused(rules, **account, std::string(kNotAPerson));
    return std::nullopt;
  }
  auto place = host.greeting.try_acquire();
  if (!place) return std::nullopt;
  if (!*account) return Greeting(std::move(*place), nullptr, {});
  if (!host.greeting_shares->try_take(**account)) return std::nullopt;
  return Greeting(std::move(*place), host.greeting_shares, std::move(**account));
}

asio::awaitable<void> serve_broker_connection(Socket socket, std::shared_ptr<HostState> host, Greeting greeting,
                                              std::shared_ptr<const AdmissionRules> rules) {
  // Every `co_return` before the request loop is a refusal: the socket is
  // closed when this frame goes, with nothing written.
  auto line = co_await read_first_line_within(socket, rules->hello_timeout);
  if (!line) co_return;
  auto hello = bridge::protocol::parse_walled_hello(*line);
  if (!hello) co_return;
  auto caller = rules->identify ? rules->identify(socket)
                                : platform::walled::client_identity(socket, rules->login_records);
  if (!caller) co_return;
  std::optional<PolicyRefusal> policy;
  const auto policy_refuses = [&] {
    policy = sessions_refusal(rules->policy);
    return policy.has_value();
  };
  if (!admits(*caller, rules->persons, policy_refuses)) {
    if (policy) {
      tell_refused(*rules, caller->sid, policy->why);
    } else if (!platform::walled::is_person(caller->sid, rules->persons)) {
      tell_refused(*rules, caller->sid, std::string(kNotAPerson));
    }
    co_return;
  }

  const auto executor = rules->runtime;
  std::optional<Person> person;
  bool started = false;
  std::optional<IoError> start_failed;
  {
    auto people = co_await host->people.lock();
    if (auto found = people->find(caller->sid); found != people->end()) {
      person = found->second;
    } else if (people->size() < kMaxPeople) {
      auto made = start_person(*host, caller->sid, *rules);
      if (made) {
        people->emplace(caller->sid, *made);
        person = std::move(*made);
        started = true;
      } else {
        start_failed = std::move(made.error());
      }
    }
  }
  // Told once the people lock is given back: a person's broker that cannot
  // start (its folder full or read-only, its keys unreadable) would
  // otherwise be a refusal no one hears of.
  if (start_failed) tell_refused(*rules, caller->sid, "the person's broker could not start: " + start_failed->text());
  if (!person) co_return;
  if (started) asio::co_spawn(asio::make_strand(executor), run_event_task(*person, host, rules->event_tick), asio::detached);

  auto connection = person->connections.try_acquire();
  if (!connection) co_return;
  greeting.release();

  // The window is started in the person's login session. A connection that
  // knows its session puts it in place. On Linux the first connection
  // records its session even when it reads 0 (no login sessions on this
  // machine, or none for this process), so that the window's own session,
  // read the same way, can be compared with it.
  bool first_session = false;
  {
    auto approvals = person->approvals->lock();
    if (caller->session != 0 || (!approvals->session && rules->records_session_zero)) {
      first_session = !approvals->session;
      approvals->session = caller->session;
    }
  }
  if (first_session) ensure_window(*host, *person);

  bridge::transport::StreamSource<Socket> source(socket);
  bridge::transport::LineReader reader(source, kConnectionBuffer);
  co_await bridge::local::serve_requests(person->broker, reader, socket, hello->role);
}

}  // namespace host
