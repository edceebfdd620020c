#pragma once
// A small client of a broker's line protocol over a local socket, for tests
// and benchmarks: connect, send the first line, send requests and read their
// replies, read the lines of a stream, close or half-close.
//
// Every read waits at most a given time, so a test that expects a line that
// never comes fails instead of hanging. The client is synchronous and
// belongs to one thread; each client runs its own small io_context.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <asio/io_context.hpp>

#include "bridge/protocol/protocol.h"
#include "platform/local_stream.h"

namespace testing_support {

class LineClient {
 public:
  using Duration = std::chrono::steady_clock::duration;
  static constexpr Duration kWait = std::chrono::seconds(10);

  /// What one read gave.
  struct Line {
    std::string bytes;  // without the "\n"
  };
  struct Closed {};    // the broker closed the connection (or it failed)
  struct TimedOut {};  // nothing complete came within the wait
  using Read = std::variant<Line, Closed, TimedOut>;

  /// Connects to the socket at `path` (on Windows, the pipe of that name);
  /// none when nothing listens there.
  static std::optional<LineClient> connect(const std::filesystem::path& path);

  LineClient(LineClient&&) noexcept;
  LineClient& operator=(LineClient&&) noexcept;
  ~LineClient();

  /// Writes `line` and "\n"; false when the write failed.
  bool send_line(std::string_view line);
  /// Writes bytes as they are; false when the write failed.
  bool send_raw(std::string_view bytes);

  /// The next line from the broker.
  Read read_line(Duration wait = kWait);
  /// The next line read as a reply; none when no line came or it is no reply.
  std::optional<bridge::protocol::Reply> read_reply(Duration wait = kWait);

  /// Sends the standalone hello with `token` and reads the first reply
  /// (`welcome` when the token was taken).
  std::optional<bridge::protocol::Reply> hello(std::string_view token);
  /// Sends `request` and reads its reply.
  std::optional<bridge::protocol::Reply> request(const bridge::protocol::Request& request, Duration wait = kWait);

  /// True when the broker closes the connection within `wait` without
  /// sending another line.
  bool closed_by_broker(Duration wait = kWait);

  /// Closes the connection at once, dropping whatever was not read.
  void close();

 private:
  LineClient();

  std::unique_ptr<asio::io_context> io_;
  std::unique_ptr<platform::local::Stream> socket_;
  std::string buffer_;  // bytes read past the last line handed out
};

/// The reply's variant when it holds `T`, else none.
template <class T>
std::optional<T> as(const std::optional<bridge::protocol::Reply>& reply) {
  if (!reply) return std::nullopt;
  if (const T* value = std::get_if<T>(&reply->value)) return *value;
  return std::nullopt;
}

}  // namespace testing_support
