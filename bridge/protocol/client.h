#pragma once
// The client side of the line protocol, as an AI session's MCP program speaks
// it: find the person's broker, greet it, register the session under its
// name, then carry one request and its one reply at a time over the same
// connection for as long as it works.
//
// There are two roads to a broker. On the service road the client connects
// to the broker service's socket, checks that the listening end belongs to
// the broker's account before writing anything, and greets it with its role.
// On the access-file road it reads `bridge/session.json` in its data folder,
// connects to the socket named there and greets the broker with the token
// given there.
//
// Every failure is one of three kinds (`ClientFailure`), each with one fixed
// sentence for the AI. A connection whose write, read or parse fails is
// dropped by the caller, and the next use connects from the beginning. The
// client keeps no lock: one task uses it, one operation at a time, and runs
// on a strand (the welcome wait races the read against a timer).

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "bridge/protocol/access.h"
#include "bridge/protocol/protocol.h"
#include "bridge/records/records.h"
#include "bridge/protocol/transport.h"
#include "platform/io_error.h"
#include "platform/local_stream.h"
#include "platform/registry.h"
#include "platform/transport.h"

namespace bridge::client {

using Socket = platform::local::Stream;

/// Why the client could not talk to the broker.
enum class ClientFailure : std::uint8_t { NotRunning, Refused, Lost };

/// The sentence the AI is shown for a failure.
std::string_view failure_text(ClientFailure f);

/// What the session is known by, and where its data folder is.
struct Args {
  /// The session name to register; replaced by the name of each `registered`.
  std::string name;
  records::Tool tool = records::Tool::Claude;
  /// Used only on the access-file road, to find `bridge/session.json`.
  std::filesystem::path data_dir;
  bool operator==(const Args&) const = default;
};

/// The longest reply line, without its line feed.
inline constexpr std::size_t kReplyLineMax = 33'554'432;
/// The read buffer of a connection.
inline constexpr std::size_t kReadBuffer = 8192;

/// What lies around the client: which road to take, where the service
/// socket is, who must own it, and the waits. The program fills it from the
/// machine's settings; tests put their own stand-ins in.
struct Roads {
  /// True chooses the service road, false the access-file road. Asked at
  /// every connection attempt.
  std::function<bool()> service_enabled;
  /// The broker service's socket.
  std::filesystem::path service_socket;
  /// Whether the listening end of a socket connected on the service road
  /// belongs to the broker's account. Unset: nobody passes.
  std::function<bool(Socket&)> owned_by_broker;
  /// An open that finds the listener's queue full is tried again this many
  /// times, after this pause each time.
  int busy_retries = 40;
  std::chrono::milliseconds busy_pause{50};
  /// How long the broker has to answer the hello, from the moment it is written.
  std::chrono::milliseconds welcome_wait{5000};
  std::size_t reply_cap = kReplyLineMax;
};

/// One open connection to the broker: the socket, and a reader over it whose
/// buffer keeps the bytes read past one reply for the next. Stays where it
/// was made (the reader refers to the socket).
class BrokerConnection {
 public:
  explicit BrokerConnection(Socket socket);
  BrokerConnection(const BrokerConnection&) = delete;
  BrokerConnection& operator=(const BrokerConnection&) = delete;

  Socket& socket() { return socket_; }
  transport::LineReader& reader() { return reader_; }

 private:
  Socket socket_;
  transport::StreamSource<Socket> source_;
  transport::LineReader reader_;
};

/// The client's state: the session it registers, its role, its roads, and
/// the connection when one is open (set only by a fully successful connect).
struct Client {
  Args args;
  protocol::Role role = protocol::Role::Session;
  Roads roads;
  std::unique_ptr<BrokerConnection> connection;
};

/// The road the machine's values choose. The policy value `BrokerService`
/// decides when it can be read and is there; when it cannot be read, the
/// service road. When it is absent, the machine setting `BrokerService`
/// decides: absent is the access-file road; a number is the service road
/// unless it is 0; a read error, a text or bytes (whatever they hold) are the
/// service road.
bool choose_service_road(const platform::registry::Flag& policy, const platform::registry::ReadResult& machine);

/// What an open of the broker's endpoint that failed with `failure` (busy
/// after the last retry included) means: on the service road a refused
/// access is `Refused`; everything else, and every failure on the
/// access-file road, is `NotRunning`.
ClientFailure open_failure(const platform::transport::ConnectFailure& failure, bool service_road);

/// `choose_service_road` over the files as they are now: read afresh at
/// every call.
bool broker_service_enabled(const platform::registry::Files& files = {});

/// Reads `data_dir/bridge/session.json` (`control.json` for the control
/// role): endpoint and token, both strings, other members skipped, a member
/// given twice refused. A read failure comes back unchanged; content that
/// does not read as an access file gives kind invalid data, "the access file
/// is damaged".
std::expected<store::Access, platform::IoError> read_access_file(const std::filesystem::path& data_dir,
                                                                 bool control);

/// Writes `line` and one line feed, all bytes.
asio::awaitable<std::expected<void, platform::IoError>> send_line(Socket& socket, std::string line);

/// Reads one reply line of at most `cap` bytes and parses it. Lost when the
/// input ended with nothing pending, the read failed, the line was too long
/// or it is not a reply.
asio::awaitable<std::expected<protocol::Reply, ClientFailure>> read_reply_line(BrokerConnection& connection,
                                                                               std::size_t cap);

/// Writes the first line and waits `wait` (from the moment it was written)
/// for `welcome`, with any role. Anything else, or nothing in time, is
/// refused and closes the socket.
asio::awaitable<std::expected<std::unique_ptr<BrokerConnection>, ClientFailure>> await_welcome(
    Socket socket, std::string first_line, std::chrono::milliseconds wait, std::size_t cap);

/// Sends one request and reads its one reply, with no time limit. (The
/// request is taken by value: a coroutine must own what it reads after its
/// first suspension.) A failed
/// write, read or parse is lost; nothing is closed here. Any reply kind is
/// given back: judging it is the caller's business.
asio::awaitable<std::expected<protocol::Reply, ClientFailure>> request(BrokerConnection& connection,
                                                                       protocol::Request r,
                                                                       std::size_t cap = kReplyLineMax);

/// Connects on the road `roads.service_enabled` chooses, greets, and
/// registers `args.name` with `args.tool`. On success the client holds the
/// connection (an older one is closed) and `args.name` is the name the
/// broker gave back. A failed registration write or read is lost; any reply
/// but `registered` is refused.
asio::awaitable<std::expected<void, ClientFailure>> connect(Client& client);

}  // namespace bridge::client

namespace bridge::transport {

/// Opens the broker service's endpoint `roads.service_socket`: busy retries,
/// then the owner check. Not there, not served or still busy: not_running;
/// use of the endpoint denied, or its listening end not the broker's
/// account: refused (closed, nothing written). Needs the caller's executor
/// only for the pauses.
asio::awaitable<std::expected<client::Socket, client::ClientFailure>> connect_service_pipe(const client::Roads& roads);

}  // namespace bridge::transport
