// A standalone broker's own socket: where it lies, the accept loop, the
// token hello of each client, and the broker served on it until stopped.

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <utility>

#include "bridge/async/accept.h"
#include "bridge/broker/tick.h"
#include "bridge/records/identity.h"
#include "bridge/util/ids.h"
#include "bridge/local/local.h"
#include "platform/fs.h"
#include "platform/walled.h"

namespace bridge::local {

namespace {

using namespace asio::experimental::awaitable_operators;
namespace unix_socket = platform::unix_socket;

constexpr auto kOwnSocketMode = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;

}  // namespace

std::filesystem::path own_socket_folder(const std::filesystem::path& fallback) {
  return unix_socket::runtime_dir().value_or(fallback);
}

bool is_own_socket_name(std::string_view name) {
  constexpr std::string_view prefix = "mirelot-";
  constexpr std::string_view suffix = ".sock";
  constexpr std::size_t hex = 2 * ids::kPipeIdBytes;
  if (name.size() != prefix.size() + hex + suffix.size()) return false;
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
  return std::ranges::all_of(name.substr(prefix.size(), hex),
                             [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

void remove_dead_own_sockets(const std::filesystem::path& folder) {
  auto entries = platform::fs::list_dir(folder);
  if (!entries) return;
  for (const auto& entry : *entries) {
    if (!is_own_socket_name(entry.name)) continue;
    (void)unix_socket::remove_dead_socket(folder / entry.name, kDeadSocketAge);
  }
}

std::expected<OwnSocket, IoError> create_own_socket(const asio::any_io_executor& executor,
                                                    const std::filesystem::path& folder) {
#ifdef _WIN32
  // On Windows the broker serves a named pipe of a fresh name, with this
  // process's default security: no folder holds it and nothing is left
  // behind when the process goes.
  (void)folder;
  auto id = ids::random_hex(ids::kPipeIdBytes);
  if (!id) return std::unexpected(std::move(id.error()));
  std::string name = "\\\\.\\pipe\\mirelot-" + *id;
  // The first instance fails when a pipe of that name exists already.
  auto first = platform::walled::create_pipe(executor, name, std::nullopt, true);
  if (!first) return std::unexpected(std::move(first.error()));
  Acceptor acceptor(std::move(*first), name, std::nullopt);
  return OwnSocket{std::move(name), std::move(acceptor), {}};
#else
  if (auto private_folder = unix_socket::owner_only_folder(folder); !private_folder) {
    return std::unexpected(std::move(private_folder.error()));
  }
  // Each start makes a socket of a new name, and only a clean stop removes
  // it: what killed brokers left behind goes here.
  remove_dead_own_sockets(folder);
  auto id = ids::random_hex(ids::kPipeIdBytes);
  if (!id) return std::unexpected(std::move(id.error()));
  auto path = folder / ("mirelot-" + *id + ".sock");
  auto listening = unix_socket::listen(path, kOwnSocketMode);
  if (!listening) return std::unexpected(std::move(listening.error()));
  auto acceptor = platform::local::adopt_acceptor(executor, std::move(listening->handle));
  if (!acceptor) return std::unexpected(std::move(acceptor.error()));
  return OwnSocket{std::move(path), std::move(*acceptor), std::move(listening->path)};
#endif
}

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
#ifdef _WIN32
  auto store = store::open_private(settings.root, environment.folder_tools);
#else
  auto store = store::open_private(settings.root);
#endif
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
  auto socket = create_own_socket(executor, own_socket_folder(store->dir));
  if (!socket) return std::unexpected(std::move(socket.error()));
  const std::string endpoint = socket->path.string();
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
      new Standalone(std::move(*store), std::move(socket->path), std::move(socket->bound), shared));
  broker::spawn_tracked(*shared, executor, accept_loop(shared, std::move(socket->acceptor), options));
  broker::spawn_tracked(*shared, executor, broker::tick_task(shared));
  return standalone;
}

Standalone::~Standalone() { remove_files(); }

void Standalone::remove_files() {
  bound_.remove();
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
