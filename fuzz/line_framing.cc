// The line reader over a byte stream that arrives cut anywhere. The first
// bytes of the input pick the line cap, the reader's buffer size, the sizes
// the stream is handed over in, and after how many lines the rest is taken as
// raw bytes; the remainder is the stream. The lines read must be the stream's
// own lines, cut where its "\n" are, each too long exactly when it passes the
// cap, and the raw bytes after them exactly what follows in the stream. A
// short stream is also read cut in two at each of its positions.

#include <algorithm>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "bridge/protocol/transport.h"
#include "fuzz/check.h"

using namespace bridge::transport;

namespace {

// Hands `stream` over in reads of the sizes in `cuts`, taken in turn (one
// read of whatever fits when there are none).
class CutSource final : public ByteSource {
 public:
  CutSource(std::string_view stream, std::vector<std::size_t> cuts) : stream_(stream), cuts_(std::move(cuts)) {}

  asio::awaitable<std::expected<std::size_t, IoError>> read_some(std::span<char> into) override {
    if (into.empty()) fuzz::fail("the reader asked for a read into no room");
    std::size_t n = std::min(into.size(), stream_.size());
    if (!cuts_.empty()) n = std::min(n, cuts_[next_++ % cuts_.size()]);
    std::copy_n(stream_.data(), n, into.data());
    stream_.remove_prefix(n);
    co_return n;
  }

 private:
  std::string_view stream_;
  std::vector<std::size_t> cuts_;
  std::size_t next_ = 0;
};

struct Framing {
  std::size_t cap;
  std::size_t buffer_size;
  std::size_t raw_after;  // lines read before the rest is taken raw
  std::size_t raw_size;   // the room of each raw read
};

std::string_view name_of(const LineRead& read) {
  if (std::holds_alternative<LineRead::Line>(read.outcome)) return "a line";
  if (std::holds_alternative<LineRead::TooLong>(read.outcome)) return "too long";
  if (std::holds_alternative<LineRead::End>(read.outcome)) return "the end";
  return "a failed read";
}

void expect(const LineRead& got, const LineRead& want, std::string_view stream) {
  if (got == want) return;
  fuzz::fail(std::string("the reader gave ") + std::string(name_of(got)) + " where the stream has " +
                 std::string(name_of(want)),
             stream);
}

asio::awaitable<void> check(std::string_view stream, std::vector<std::size_t> cuts, Framing f) {
  CutSource source(stream, std::move(cuts));
  LineReader reader(source, f.buffer_size);
  std::size_t at = 0;
  for (std::size_t lines = 0; lines < f.raw_after && at < stream.size(); ++lines) {
    const std::size_t newline = stream.find('\n', at);
    const std::size_t end = newline == std::string_view::npos ? stream.size() : newline;
    const LineRead want = end - at > f.cap ? LineRead{LineRead::TooLong{}}
                                           : LineRead{LineRead::Line{std::string(stream.substr(at, end - at))}};
    expect(co_await read_line(reader, f.cap), want, stream);
    at = newline == std::string_view::npos ? stream.size() : newline + 1;
  }
  if (at == stream.size() && f.raw_after > 0) {
    // Past the last line the input has ended, and stays ended.
    expect(co_await read_line(reader, f.cap), LineRead{LineRead::End{}}, stream);
    expect(co_await read_line(reader, f.cap), LineRead{LineRead::End{}}, stream);
  }
  std::string rest;
  std::string room(f.raw_size, '\0');
  for (;;) {
    auto n = co_await read_some(reader, std::span<char>(room));
    if (!n) fuzz::fail("a raw read failed", stream);
    if (*n == 0) break;
    if (*n > room.size()) fuzz::fail("a raw read gave more than its room", stream);
    rest.append(room, 0, *n);
  }
  if (rest != stream.substr(at)) fuzz::fail("the raw bytes after the lines differ from the stream's", stream);
}

void run(std::string_view stream, std::vector<std::size_t> cuts, Framing f) {
  asio::io_context io;
  auto done = asio::co_spawn(io, check(stream, std::move(cuts), f), asio::use_future);
  io.run();
  done.get();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = fuzz::text_of(data, size);
  if (input.size() < 5) return 0;
  const auto byte = [&](std::size_t i) -> std::size_t { return static_cast<unsigned char>(input[i]); };
  Framing f{.cap = byte(0), .buffer_size = 1 + byte(1) % 64, .raw_after = byte(2), .raw_size = 1 + byte(3) % 32};
  const std::size_t cut_count = byte(4) % 16;
  input.remove_prefix(5);
  std::vector<std::size_t> cuts;
  while (cuts.size() < cut_count && !input.empty()) {
    cuts.push_back(1 + static_cast<unsigned char>(input.front()));
    input.remove_prefix(1);
  }
  run(input, cuts, f);

  // Every cut in two of a short stream.
  if (input.size() <= 256) {
    for (std::size_t at = 1; at < input.size(); ++at) run(input, {at, input.size()}, f);
  }
  return 0;
}
