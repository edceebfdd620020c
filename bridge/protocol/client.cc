/*
 * Opens a connection to the broker on one of two roads, greets it, waits for its welcome and
 * registers the session, then carries requests over the kept connection. connect drives the
 * sequence: open_road picks the road and builds the first line, await_welcome sends it and races
 * the reply against a timer, and request sends the register line and reads its reply. Socket opens
 * go through open_socket, which retries a busy listener and maps other failures through
 * open_failure. Only a fully successful connect stores the connection in the Client.
 */
#include "bridge/protocol/client.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <utility>
#include <variant>

#include "platform/fs.h"
#include "platform/local_stream.h"
#include "platform/transport.h"
#include "platform/walled.h"

namespace bridge::client {

using platform::IoError;
using platform::IoKind;

namespace {

template <class T>
using Failing = std::expected<T, ClientFailure>;

std::unexpected<ClientFailure> fail(ClientFailure f) { return std::unexpected(f); }

/// Which road a socket is opened for: it decides what a denied open means.
enum class Road : std::uint8_t { Service, AccessFile };

/// Connects to the socket at `path`, trying again after a pause while the
/// listener's queue is full; a failure means what `open_failure` says.
asio::awaitable<Failing<Socket>> open_socket(const std::filesystem::path& path, const Roads& roads, Road road) {
  auto executor = co_await asio::this_coro::executor;
  // retries counts the pauses taken: with busy_retries 40 and busy_pause 50 ms, a full queue is
  // tried 41 times over about two seconds before giving up.
  for (int retries = 0;; ++retries) {
    using platform::transport::OpenFor;
    auto fd = platform::transport::open_pipe(path, road == Road::Service ? OpenFor::OwnerCheck : OpenFor::ReadWrite);
    if (fd) {
      auto socket = platform::local::adopt_stream(executor, std::move(*fd));
      // An open descriptor that cannot be adopted into a stream counts as not running, never as
      // refused.
      if (!socket) co_return fail(ClientFailure::NotRunning);
      co_return std::move(*socket);
    }
    if (fd.error().busy && retries < roads.busy_retries) {
      asio::steady_timer pause(executor, roads.busy_pause);
      co_await pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      continue;
    }
    // A busy failure past the last retry also goes through open_failure, like any other failure.
    co_return fail(open_failure(fd.error(), road == Road::Service));
  }
}

// Any parse or member failure comes back as the JSON error; read_access_file replaces it with its
// own damaged-file error.
json::Result<store::Access> parse_access(std::string_view bytes) {
  auto v = json::parse(bytes);
  if (!v) return std::unexpected(v.error());
  store::Access access;
  if (auto read = store::decode(*v, access); !read) return std::unexpected(read.error());
  return access;
}

/// An open socket on the chosen road and the first line it is greeted with.
struct Opened {
  Socket socket;
  std::string first_line;
};

asio::awaitable<Failing<Opened>> open_road(const Client& client) {
  const Roads& roads = client.roads;
  // An unset service_enabled counts as false and takes the access-file road.
  if (roads.service_enabled && roads.service_enabled()) {
    auto socket = co_await transport::connect_service_pipe(roads);
    if (!socket) co_return fail(socket.error());
    co_return Opened{std::move(*socket), protocol::write_walled_hello(protocol::WalledHello{client.role})};
  }
  // The control role reads control.json, every other role session.json.
  auto access = read_access_file(client.args.data_dir, client.role == protocol::Role::Control);
  // Any failure to read or parse the access file, a missing file included, is reported as
  // NotRunning.
  if (!access) co_return fail(ClientFailure::NotRunning);
  const std::filesystem::path endpoint = platform::fs::path_from_utf8(access->endpoint);
  auto socket = co_await open_socket(endpoint, roads, Road::AccessFile);
  if (!socket) co_return fail(socket.error());
  co_return Opened{std::move(*socket), protocol::write_hello(protocol::Hello{std::move(access->token)})};
}

}  // namespace

std::string_view failure_text(ClientFailure f) {
  switch (f) {
    case ClientFailure::NotRunning:
      return "Mirelot is not running on this computer, so nothing was done. Ask the person to start it.";
    case ClientFailure::Refused:
      return "Mirelot refused this connection, so nothing was done.";
    case ClientFailure::Lost:
      return "The connection to Mirelot was lost. If this was a message, it may or may not have gone out.";
  }
  return {};
}

BrokerConnection::BrokerConnection(Socket socket)
    : socket_(std::move(socket)), source_(socket_), reader_(source_, kReadBuffer) {}

// For example, a denied open on the service road is Refused, but the same denial on the
// access-file road is NotRunning.
ClientFailure open_failure(const platform::transport::ConnectFailure& failure, bool service_road) {
  return service_road && failure.denied ? ClientFailure::Refused : ClientFailure::NotRunning;
}

// Example: a readable policy holding false gives the access-file road; an absent policy with
// machine Dword 0 gives the access-file road and Dword 1 the service road; an unreadable policy
// gives the service road without looking at machine.
bool choose_service_road(const platform::registry::Flag& policy, const platform::registry::ReadResult& machine) {
  if (!policy) return true;
  if (*policy) return **policy;
  if (!machine) return true;
  if (!*machine) return false;
  if (const auto* number = std::get_if<platform::registry::Dword>(&**machine)) return *number != 0;
  return true;
}

bool broker_service_enabled(const platform::registry::Files& files) {
  constexpr std::string_view name = "BrokerService";
  auto policy = platform::registry::policy_flag(files, name);
  // The machine setting is read only when the policy leaves the choice open.
  if (!policy || *policy) return choose_service_road(policy, {});
  return choose_service_road(policy, platform::registry::read_value(files, platform::registry::Key::Settings, name));
}

std::expected<store::Access, IoError> read_access_file(const std::filesystem::path& data_dir, bool control) {
  auto bytes = platform::fs::read_file(data_dir / "bridge" / (control ? "control.json" : "session.json"));
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto access = parse_access(*bytes);
  // The parse error is dropped; callers only learn that the file is damaged.
  if (!access) return std::unexpected(platform::io_error(IoKind::InvalidData, "the access file is damaged"));
  return std::move(*access);
}

asio::awaitable<std::expected<void, IoError>> send_line(Socket& socket, std::string line) {
  std::string bytes = std::move(line);
  // The line feed is added here, so callers pass the line without it.
  bytes.push_back('\n');
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes),
                                            asio::experimental::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec) co_return std::unexpected(transport::io_error_from_asio(ec));
  co_return std::expected<void, IoError>{};
}

asio::awaitable<Failing<protocol::Reply>> read_reply_line(BrokerConnection& connection, std::size_t cap) {
  auto read = co_await transport::read_line(connection.reader(), cap);
  auto* line = std::get_if<transport::LineRead::Line>(&read.outcome);
  // End of input, a failed read and an over-long line all arrive as something other than a Line,
  // and all become Lost.
  if (line == nullptr) co_return fail(ClientFailure::Lost);
  auto reply = protocol::read_reply(line->bytes);
  if (!reply) co_return fail(ClientFailure::Lost);
  co_return std::move(*reply);
}

asio::awaitable<Failing<std::unique_ptr<BrokerConnection>>> await_welcome(Socket socket, std::string first_line,
                                                                          std::chrono::milliseconds wait,
                                                                          std::size_t cap) {
  using namespace asio::experimental::awaitable_operators;
  // The connection lives on the heap because it cannot be copied and its reader refers to its
  // socket; the pointer is what later moves into the Client.
  auto connection = std::make_unique<BrokerConnection>(std::move(socket));
  auto refuse = [&connection] {
    std::error_code ignored;
    connection->socket().close(ignored);
    return fail(ClientFailure::Refused);
  };
  auto written = co_await send_line(connection->socket(), std::move(first_line));
  if (!written) co_return refuse();

  asio::steady_timer deadline(co_await asio::this_coro::executor, wait);
  // The || operator finishes with whichever side completes first and cancels the other; variant
  // index 0 holds the read result, index 1 the timer.
  auto first = co_await (read_reply_line(*connection, cap) ||
                         deadline.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
  auto* reply = std::get_if<0>(&first);
  // A timeout, a Lost read, or any reply other than welcome all close the socket and give Refused.
  if (reply == nullptr || !*reply || !std::holds_alternative<protocol::Reply::Welcome>((*reply)->value)) {
    co_return refuse();
  }
  co_return std::move(connection);
}

asio::awaitable<Failing<protocol::Reply>> request(BrokerConnection& connection, protocol::Request r,
                                                  std::size_t cap) {
  std::string line = protocol::write_request(r);
  auto written = co_await send_line(connection.socket(), std::move(line));
  if (!written) co_return fail(ClientFailure::Lost);
  auto reply = co_await read_reply_line(connection, cap);
  co_return reply;
}

asio::awaitable<std::expected<void, ClientFailure>> connect(Client& client) {
  const Roads& roads = client.roads;
  auto opened = co_await open_road(client);
  if (!opened) co_return std::unexpected(opened.error());
  auto connection = co_await await_welcome(std::move(opened->socket), std::move(opened->first_line),
                                           roads.welcome_wait, roads.reply_cap);
  if (!connection) co_return std::unexpected(connection.error());

  // Registration goes through the same request path, so its reply has no time limit, unlike the
  // welcome.
  protocol::Request reg{protocol::Request::Register{client.args.name, client.args.tool}};
  auto registered = co_await request(**connection, std::move(reg), roads.reply_cap);
  // Any failure of the register exchange is reported as Lost, and the welcomed connection is
  // discarded with this frame.
  if (!registered) co_return fail(ClientFailure::Lost);
  auto* name = std::get_if<protocol::Reply::Registered>(&registered->value);
  if (name == nullptr) co_return fail(ClientFailure::Refused);
  // The broker's name overwrites the one asked for, so a later reconnect registers under the name
  // given back.
  client.args.name = std::move(name->name);
  // Assigning the pointer destroys any older connection the client still held.
  client.connection = std::move(*connection);
  co_return std::expected<void, ClientFailure>{};
}

}  // namespace bridge::client

namespace bridge::transport {

// An open failure passes through unchanged; only the ownership test adds a Refused of its own.
asio::awaitable<std::expected<client::Socket, client::ClientFailure>> connect_service_pipe(const client::Roads& roads) {
  auto socket = co_await client::open_socket(roads.service_socket, roads, client::Road::Service);
  if (!socket) co_return socket;
  // The check comes before any byte is written: a socket that some other
  // account put in the broker's place learns nothing from us.
  if (!roads.owned_by_broker || !roads.owned_by_broker(*socket)) {
    std::error_code ignored;
    socket->close(ignored);
    co_return std::unexpected(client::ClientFailure::Refused);
  }
  co_return socket;
}

}  // namespace bridge::transport
