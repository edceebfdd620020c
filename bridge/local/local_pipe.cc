// A standalone broker's own socket: where it lies, the accept loop, the
// token hello of each client, and the broker served on it until stopped.

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <utility>

#include "bridge/async/accept.h"
#include "bridge/broker/tick.h"
#include "bridge/records/identity.h"
#include "bridge/util/ids.h"
#include "bridge/local/local.h"
#include "platform/fs.h"
#include "platform/own_endpoint.h"

namespace bridge::local {

namespace {

using namespace asio::experimental::awaitable_operators;

}  // namespace

asio::awaitable<void> accept_loop(std::shared_ptr<broker::Broker> broker, Acceptor acceptor, ServeOptions options) {
  co_await async::accept_clients(
      acceptor,
      // Each client's socket is made on the executor its task will run on,
      // so that its completions are handled where they happen.
      [&] { return options.connection_executor ? options.connection_executor() : acceptor.get_executor(); },
      // Too many open files and the like: nobody is served for a moment.
      [](const std::error_code&) { return kRetryPause; },
      [&](Socket client) {
        auto greeting = broker->greeting.try_acquire();
        if (!greeting) return;  // closed at once, as `client` goes
        const auto executor = client.get_executor();
        broker::spawn_tracked(*broker, executor,
                              serve_connection(std::move(client), broker, std::move(*greeting), options));
      });
}

asio::awaitable<void> serve_connection(Socket socket, std::shared_ptr<broker::Broker> broker,
                                       async::Permit greeting, ServeOptions options) {
  transport::StreamSource<Socket> source(socket);
  transport::LineReader reader(source, kConnectionBuffer);
  asio::steady_timer deadline(co_await asio::this_coro::executor, broker->hello_timeout.chrono());
  auto first = co_await (transport::read_line(reader, transport::HELLO_LINE_MAX) ||
                         deadline.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
  greeting.release();
  if (first.index() != 0) co_return;  // no hello in time
  const auto* line = std::get_if<transport::LineRead::Line>(&std::get<0>(first).outcome);
  if (line == nullptr) co_return;
  auto role = role_for_token(line->bytes, broker->session_token, broker->control_token);
  if (!role) co_return;
  // Bytes the client sent after its hello stay in the reader: they are read
  // as requests.
  co_await serve_requests(std::move(broker), reader, socket, *role, options);
}

std::expected<std::unique_ptr<Standalone>, IoError> Standalone::start(const asio::any_io_executor& executor,
                                                                      broker::BrokerSettings settings,
                                                                      broker::Environment environment,
                                                                      ServeOptions options) {
  auto store = store::open_private(settings.root, environment.folder_privacy);
  if (!store) return std::unexpected(std::move(store.error()));
  std::shared_ptr<link::Link> port;
  if (settings.link) {
    port = std::make_shared<link::LinkHandle>(*settings.link);
  } else {
    auto serial = identity::load_computer_serial(settings.root, *environment.random);
    if (!serial) return std::unexpected(std::move(serial.error()));
    port = std::make_shared<link::LinkHandle>(*serial);
  }
  auto tokens = broker::draw_tokens(*environment.random);
  if (!tokens) return std::unexpected(std::move(tokens.error()));

  // The socket comes first: when it cannot be made, nothing is published.
  auto id = ids::random_hex(ids::kPipeIdBytes);
  if (!id) return std::unexpected(std::move(id.error()));
  auto socket = platform::transport::create_server(executor, *id, store->dir);
  if (!socket) return std::unexpected(std::move(socket.error()));
  const std::string endpoint = platform::fs::path_to_utf8(socket->name);
  for (auto [role, token] : {std::pair{protocol::Role::Session, &tokens->session},
                             std::pair{protocol::Role::Control, &tokens->control}}) {
    if (auto written = store::write_access(*store, role, store::Access{endpoint, *token}); !written) {
      store::remove_access(*store);
      return std::unexpected(std::move(written.error()));
    }
  }

  async::BroadcastSender<protocol::BridgeEvent> events(broker::kEventCapacity);
  const std::uint64_t now_ms = environment.clock->now_ms();
  auto state = broker::open(*store, settings, port, events, now_ms);
  if (!state) {
    store::remove_access(*store);
    return std::unexpected(std::move(state.error()));
  }
  auto shared = std::make_shared<broker::Broker>(settings, std::move(*state), std::move(*tokens), endpoint,
                                                 std::move(environment));
  std::unique_ptr<Standalone> standalone(
      new Standalone(std::move(*store), std::move(socket->name), std::move(socket->trace), shared));
  broker::spawn_tracked(*shared, executor, accept_loop(shared, std::move(socket->acceptor), options));
  broker::spawn_tracked(*shared, executor, broker::tick_task(shared));
  return standalone;
}

Standalone::~Standalone() { remove_files(); }

void Standalone::remove_files() {
  trace_.remove();
  store::remove_access(store_);
}

asio::awaitable<void> Standalone::stop() {
  // A connection task started while the first set was being aborted lands
  // in the emptied set: take again until nothing is left.
  for (;;) {
    auto tasks = broker_->tasks.take();
    if (tasks.size() == 0) break;
    tasks.abort_all();
    co_await tasks.join();
  }
  remove_files();
}

}  // namespace bridge::local
