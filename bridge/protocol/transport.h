#pragma once
// The one line reader of the system. Every conversation with a broker is a
// sequence of lines, each a compact JSON object followed by "\n"; a line is
// read with a byte cap, and a line over the cap is consumed to its end and
// reported as too long without ever holding more than the cap in memory.
//
// The reader works on a `ByteSource` (one read of the underlying pipe at a
// time) through a `LineReader`, which keeps the bytes read past a line end for
// the next call. `StreamSource` adapts any Asio stream with
// `async_read_some` (a local socket, a pipe end). Bytes are not decoded: a
// "\r" before the "\n" stays part of the line, and invalid UTF-8 is left to
// the JSON readers.
//
// A read may be abandoned by its caller (a deadline, a lost race); the bytes
// of a line not yet complete are then lost, and the caller ends the
// connection. The reader never throws and never ends a connection itself.

#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <variant>

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/io_error.h"
#include "platform/local_stream.h"

namespace bridge::transport {

using platform::IoError;

/// The cap of a request line read by the request loop.
inline constexpr std::size_t REQUEST_LINE_MAX = 2'097'152;
/// The cap of the first line on a standalone broker's own pipe.
inline constexpr std::size_t HELLO_LINE_MAX = 1024;

/// The outcome of one call of `read_line`.
struct LineRead {
  /// A complete line of at most cap bytes, without its "\n"; also the last
  /// line of the input when it ends without "\n".
  struct Line {
    std::string bytes;
    bool operator==(const Line&) const = default;
  };
  /// The line had more than cap bytes; it was read and dropped up to and
  /// including its "\n", or up to the end of the input.
  struct TooLong {
    bool operator==(const TooLong&) const = default;
  };
  /// The input ended before any byte of a new line.
  struct End {
    bool operator==(const End&) const = default;
  };
  /// The underlying read failed; whatever was collected is dropped.
  struct Failed {
    IoError error;
    bool operator==(const Failed&) const = default;
  };

  std::variant<Line, TooLong, End, Failed> outcome;

  bool operator==(const LineRead&) const = default;
};

/// One read of the underlying pipe.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  /// Reads at least one byte into `into` (which is never empty) and gives the
  /// count; 0 means the input has ended; an error is the read's failure.
  virtual asio::awaitable<std::expected<std::size_t, IoError>> read_some(std::span<char> into) = 0;
};

/// The read error of an Asio operation as an IoError.
IoError io_error_from_asio(const std::error_code& ec);

/// A `ByteSource` over an Asio stream (borrowed). A read error that is the
/// peer's end (`platform::local::is_peer_end`) is the end of the input; every
/// other error is a failed read.
template <class Stream>
class StreamSource final : public ByteSource {
 public:
  explicit StreamSource(Stream& stream) : stream_(stream) {}

  asio::awaitable<std::expected<std::size_t, IoError>> read_some(std::span<char> into) override {
    auto [ec, n] = co_await stream_.async_read_some(asio::buffer(into.data(), into.size()),
                                                    asio::experimental::as_tuple(asio::use_awaitable));
    if (ec && platform::local::is_peer_end(ec)) co_return std::size_t{0};
    if (ec) co_return std::unexpected(io_error_from_asio(ec));
    co_return n;
  }

 private:
  Stream& stream_;
};

/// A source (borrowed) with the buffer of bytes read but not yet taken by a
/// line. One reader per connection, used by one task at a time.
class LineReader {
 public:
  static constexpr std::size_t kDefaultBufferSize = 16'384;

  explicit LineReader(ByteSource& source, std::size_t buffer_size = kDefaultBufferSize);

  /// Bytes read from the source and not yet handed out.
  std::size_t buffered() const { return end_ - begin_; }

 private:
  friend asio::awaitable<LineRead> read_line(LineReader& reader, std::size_t cap);
  friend asio::awaitable<std::expected<std::size_t, IoError>> read_some(LineReader& reader, std::span<char> into);

  ByteSource& source_;
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_;
  std::size_t begin_ = 0;  // first unconsumed byte
  std::size_t end_ = 0;    // one past the last byte read
  // The source reported the end of the input. It is not asked again: a
  // stream socket at its end need not answer a second read.
  bool ended_ = false;
};

/// Reads the next line of at most `cap` bytes (not counting its "\n"). Gives
/// `Line` with its bytes, `TooLong` for a longer line (consumed to its end),
/// `End` when the input ended at a line boundary, or `Failed` with the read
/// error. A line of exactly `cap` bytes is read; `cap` + 1 bytes are too long.
/// Once the input has ended, every further call gives `End`.
asio::awaitable<LineRead> read_line(LineReader& reader, std::size_t cap);

/// Takes up to `into.size()` bytes (at least one when `into` is not empty):
/// those buffered past the last line first, else one read of the source.
/// 0 once the input has ended; the read's error when it failed. For a
/// connection whose lines are no longer read (a stream), so the bytes are
/// whatever the client sent, cut anywhere.
asio::awaitable<std::expected<std::size_t, IoError>> read_some(LineReader& reader, std::span<char> into);

}  // namespace bridge::transport
