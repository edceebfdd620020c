#pragma once
// The server side of a person's broker: the request loop that serves one
// client connection once its role is known (requests and their replies, the
// event and link streams, asks to the person), and a standalone broker's own
// socket with its accept loop and token hello.
//
// Every reply is written as one line and then flushed: the write completes
// only once the client has read every byte of the line. A client that went
// away with a reply unread has not received it; when that reply delivered
// messages, they become ready again.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "bridge/protocol/access.h"
#include "bridge/async/broadcast.h"
#include "bridge/async/permits.h"
#include "bridge/async/queue.h"
#include "bridge/broker/broker.h"
#include "bridge/protocol/protocol.h"
#include "bridge/protocol/transport.h"
#include "platform/io_error.h"
#include "platform/local_stream.h"
#include "platform/endpoint_trace.h"

namespace bridge::local {

using platform::IoError;
using Socket = platform::local::Stream;

/// Entries of one `inbox` or `outbox` listing hold at most this many bytes.
inline constexpr std::size_t kListingBudget = 4'194'304;
/// How long `ask_about` waits for the person's answer.
inline constexpr std::chrono::milliseconds ASK_WAIT = std::chrono::seconds(120);
/// What a stream reads from its client at a time (and throws away).
inline constexpr std::size_t kStreamScratch = 256;
/// The buffer of a connection's line reader on the own socket.
inline constexpr std::size_t kConnectionBuffer = 8192;
/// The pause of the accept loop after a failed accept.
inline constexpr std::chrono::milliseconds kRetryPause = std::chrono::milliseconds(100);

/// The role of a connection whose hello line is `line`: session when its
/// token equals `session_token`, control when it equals `control_token`,
/// nothing when the line is no hello or the token matches neither. Tokens are
/// compared in constant time: the time taken does not depend on where the
/// first differing byte stands.
std::optional<protocol::Role> role_for_token(std::string_view line, std::string_view session_token,
                                             std::string_view control_token);

/// Writes `reply` as one compact line and waits until the client has read it
/// (`platform::local::wait_read_by_peer`). The write's or the wait's error otherwise.
/// `reply` is borrowed until the returned wait completes.
asio::awaitable<std::expected<void, IoError>> write_reply(Socket& writer, const protocol::Reply& reply);

/// One round of a stream's wait: the next item, or bytes from the client
/// (thrown away), or the client's end or failure.
struct BytesRead {
  std::size_t count = 0;
};
struct ReadEnded {};  // the client closed its end, or the read failed

using WatchStep = std::variant<protocol::BridgeEvent, async::Lagged, async::Closed, BytesRead, ReadEnded>;
using LinkStep = std::variant<link::LinkDown, async::Closed, BytesRead, ReadEnded>;

/// Waits for whichever comes first of the next event and bytes from the
/// client; when both are there, which one is taken is chosen at random.
asio::awaitable<WatchStep> select_watch(async::BroadcastReceiver<protocol::BridgeEvent>& events,
                                        transport::LineReader& reader, std::span<char> scratch);

/// The same for the link helper's queue of frames.
asio::awaitable<LinkStep> select_link(async::QueueReceiver<link::LinkDown>& frames, transport::LineReader& reader,
                                      std::span<char> scratch);

/// Periods the request loop and the own socket use (tests shorten them), and
/// where the own socket's connections are served.
struct ServeOptions {
  std::chrono::milliseconds ask_wait = ASK_WAIT;
  /// Gives the executor for the next accepted connection: its socket and its
  /// task run there (on a strand of it). Spreading connections over the
  /// lanes of an `async::Lanes` lets them use several cores without any
  /// hand-off between threads. Empty: the accept loop's own executor.
  std::function<asio::any_io_executor()> connection_executor;
};

/// Serves one connection whose role is known: takes a `requests` permit
/// (none free: returns at once, writing nothing), writes `welcome`, then
/// answers one request per line until the input ends, a reply cannot be
/// written, or a `watch` or `link` stream ends. A registered session is
/// closed at the end. The caller closes the socket afterwards.
asio::awaitable<void> serve_requests(std::shared_ptr<broker::Broker> broker, transport::LineReader& reader,
                                     Socket& writer, protocol::Role role, ServeOptions options = {});

// ---------------------------------------------------------------------------
// A standalone broker's own socket

using Acceptor = platform::local::Acceptor;

/// Accepts the clients of the own socket for ever: each client takes a
/// `greeting` permit without waiting (none free: closed at once) and is
/// served by `serve_connection` as a tracked task of the broker; a failed
/// accept (too many open files, say) pauses 100 ms. Ends only when its task
/// is aborted.
asio::awaitable<void> accept_loop(std::shared_ptr<broker::Broker> broker, Acceptor acceptor,
                                  ServeOptions options = {});

/// Serves one client of the own socket: its hello line within the broker's
/// `hello_timeout`, the role its token gives, then the request loop. A late,
/// over-long or wrong hello closes the connection without a word.
asio::awaitable<void> serve_connection(Socket socket, std::shared_ptr<broker::Broker> broker,
                                       async::Permit greeting, ServeOptions options = {});

// ---------------------------------------------------------------------------
// A standalone broker

/// A person's broker opened on a folder and served on its own socket until
/// stopped: a broker run outside the service.
class Standalone {
 public:
  /// Opens the private store in `settings.root`/bridge and the broker on it
  /// (`settings.walled` as given; false is the standalone road), creates the
  /// own socket in the runtime folder (else the store's folder), writes
  /// session.json and then control.json with the socket's path and the
  /// tokens, and starts the accept loop and the tick as tracked tasks on
  /// `executor`. The first failure ends the start; the socket file and
  /// access files made by then are removed again.
  static std::expected<std::unique_ptr<Standalone>, IoError> start(const asio::any_io_executor& executor,
                                                                   broker::BrokerSettings settings,
                                                                   broker::Environment environment = {},
                                                                   ServeOptions options = {});

  Standalone(const Standalone&) = delete;
  Standalone& operator=(const Standalone&) = delete;
  /// Removes the socket file and the access files, when `stop` has not.
  ~Standalone();

  const std::shared_ptr<broker::Broker>& broker() const { return broker_; }
  const std::filesystem::path& socket_path() const { return socket_path_; }

  /// Aborts the accept loop, every connection and the tick and waits for
  /// them; then removes the socket file and the access files.
  asio::awaitable<void> stop();

 private:
  Standalone(store::Store store, std::filesystem::path socket_path, platform::EndpointTrace trace,
             std::shared_ptr<broker::Broker> broker)
      : store_(std::move(store)), socket_path_(std::move(socket_path)), trace_(std::move(trace)),
        broker_(std::move(broker)) {}
  void remove_files();

  store::Store store_;
  std::filesystem::path socket_path_;
  platform::EndpointTrace trace_;
  std::shared_ptr<broker::Broker> broker_;
};

}  // namespace bridge::local
