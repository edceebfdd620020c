#pragma once
// The MCP message loop: JSON-RPC messages read from standard input one line
// at a time, each answered in turn on standard output with one line, and a
// tick every 5 seconds that keeps the broker connection alive (a ping when
// connected, a connection attempt when not).
//
// Two tasks share only a bounded channel of 16 lines: the stdin reader
// (which waits while the channel is full, so a fast writer is held back by
// standard input) and the loop, which owns the client. A turn finishes,
// broker calls and the write included, before the next line or tick is
// taken.

#include <asio/awaitable.hpp>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <variant>

#include "bridge/async/interval.h"
#include "bridge/async/wait.h"
#include "bridge/protocol/client.h"
#include "bridge/util/json.h"
#include "bridge/protocol/transport.h"

namespace mcp {

using bridge::client::Client;

/// The longest line of standard input, without its line feed.
inline constexpr std::size_t kStdinLineMax = 2'097'152;
/// Lines queued between the reader and the loop.
inline constexpr std::size_t kStdinQueue = 16;

/// One item of the stdin channel.
struct StdinItem {
  /// One line's bytes without its line feed (a carriage return stays).
  struct Line {
    std::string bytes;
    bool operator==(const Line&) const = default;
  };
  /// A line over the cap was met and thrown away.
  struct TooLong {
    bool operator==(const TooLong&) const = default;
  };
  std::variant<Line, TooLong> value;
  bool operator==(const StdinItem&) const = default;
};

/// The bounded channel from the stdin reader to the loop. The sender blocks
/// its thread while the channel is full; the receiver waits as a coroutine.
/// The sender's `close` ends the channel once the receiver has taken what
/// was sent before it.
class StdinChannel {
 public:
  explicit StdinChannel(std::size_t capacity = kStdinQueue) : capacity_(capacity) {}

  /// Queues `item`, waiting while the channel is full: true; false when the
  /// receiver is gone (the item is dropped).
  bool send(StdinItem item);
  /// No more items will come.
  void close();

  /// Completes once an item or the end can be taken. Takes nothing.
  asio::awaitable<void> wait_ready();
  /// True when an item or the end can be taken now.
  bool ready();
  /// Takes the next item; none at the end. Call only when `ready`.
  std::optional<StdinItem> take();
  /// The receiver is gone: senders stop waiting and learn so.
  void drop_receiver();

 private:
  std::mutex mutex_;
  std::condition_variable not_full_;
  bridge::async::detail::Waiters waiters_;
  std::deque<StdinItem> items_;
  std::size_t capacity_;
  bool closed_ = false;
  bool receiver_gone_ = false;
};

/// Reads lines from `input` with the 2 MiB cap and sends them, until the
/// input ends or fails or the receiver is gone; then closes the channel.
asio::awaitable<void> read_stdin_lines(bridge::transport::ByteSource& input, StdinChannel& channel);

/// What the loop takes next.
struct LoopEvent {
  struct Tick {};
  struct End {};
  std::variant<Tick, StdinItem, End> value;
};

/// Waits for whichever comes first, the tick or the channel; when both are
/// ready, one of them is taken at random with even odds and the other stays
/// ready. Must run on a strand (it races two waits).
asio::awaitable<LoopEvent> next_event(StdinChannel& channel, bridge::async::Interval& tick, std::minstd_rand& coin);

/// The results of the methods this server answers.
bridge::json::Value initialize_result(const bridge::json::Value& params);
bridge::json::Value tools_list();
/// {"error":{"code":code,"message":message},"id":id,"jsonrpc":"2.0"}.
bridge::json::Value error_response(bridge::json::Value id, std::int64_t code, std::string message);

/// Handles one line: the message to write, or none (blank lines,
/// notifications and responses get no answer).
asio::awaitable<std::optional<bridge::json::Value>> handle_line(Client& client, std::string line);

/// A ping when connected (a failure drops the connection); a connection
/// attempt when not. Results are dropped.
asio::awaitable<void> keep_alive(Client& client);

/// The line written for `message`: compact, keys in byte order at every
/// depth, ASCII only with lowercase \u escapes, one line feed.
std::string encode_message(const bridge::json::Value& message);

/// Writes one whole line to the AI client: true when all of it went out.
using Writer = std::function<bool(std::string_view)>;

/// Writes `message` to the AI client as one line (`encode_message`) through
/// `write`, which keeps nothing buffered: true when all of it went out.
bool write_message(const Writer& write, const bridge::json::Value& message);

/// Runs the loop until the channel ends or a write fails, then gives 0, the
/// process's exit code. Must run on a strand.
asio::awaitable<int> run_loop(Client& client, StdinChannel& channel, bridge::async::Interval& tick,
                              Writer write);

}  // namespace mcp
