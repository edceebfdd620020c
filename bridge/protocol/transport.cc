#include "bridge/protocol/transport.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace bridge::transport {

namespace {

// Appends `chunk` to `line`, which the caller has checked will stay within
// `cap`. The string's storage is grown by hand so that its capacity never
// passes the cap: letting the library double it could take almost twice the
// cap for one line.
void append_within(std::string& line, std::string_view chunk, std::size_t cap) {
  const std::size_t need = line.size() + chunk.size();
  if (need > line.capacity()) {
    std::string grown;
    grown.reserve(std::min(std::max(need, line.capacity() * 2), cap));
    grown.append(line);
    line.swap(grown);
  }
  line.append(chunk);
}

}  // namespace

IoError io_error_from_asio(const std::error_code& ec) {
  // The system category holds the system's own codes (Windows codes on
  // Windows), which only the system's own messages describe.
  if (ec.category() == std::system_category()) return platform::io_error_from_system(ec.value(), "read");
  return platform::io_error(platform::IoKind::Other, "read: " + ec.message());
}

LineReader::LineReader(ByteSource& source, std::size_t buffer_size)
    : source_(source), buffer_(new char[std::max<std::size_t>(buffer_size, 1)]),
      capacity_(std::max<std::size_t>(buffer_size, 1)) {}

asio::awaitable<LineRead> read_line(LineReader& reader, std::size_t cap) {
  std::string line;
  bool too_long = false;
  for (;;) {
    if (reader.begin_ == reader.end_) {
      reader.begin_ = 0;
      reader.end_ = 0;
      if (reader.ended_) co_return LineRead{LineRead::End{}};
      auto n = co_await reader.source_.read_some(std::span<char>(reader.buffer_.get(), reader.capacity_));
      if (!n) co_return LineRead{LineRead::Failed{std::move(n.error())}};
      if (*n == 0) {
        reader.ended_ = true;
        if (too_long) co_return LineRead{LineRead::TooLong{}};
        if (line.empty()) co_return LineRead{LineRead::End{}};
        co_return LineRead{LineRead::Line{std::move(line)}};
      }
      reader.end_ = std::min(*n, reader.capacity_);
    }

    const char* start = reader.buffer_.get() + reader.begin_;
    const std::size_t available = reader.end_ - reader.begin_;
    const char* newline = static_cast<const char*>(std::memchr(start, '\n', available));
    const std::size_t chunk = newline != nullptr ? static_cast<std::size_t>(newline - start) : available;

    if (line.size() + chunk > cap) {
      // Over the cap: drop what was kept and keep nothing more of this line.
      too_long = true;
      std::string().swap(line);
    } else if (!too_long) {
      append_within(line, std::string_view(start, chunk), cap);
    }
    reader.begin_ += chunk;

    if (newline != nullptr) {
      reader.begin_ += 1;
      if (too_long) co_return LineRead{LineRead::TooLong{}};
      co_return LineRead{LineRead::Line{std::move(line)}};
    }
  }
}

asio::awaitable<std::expected<std::size_t, IoError>> read_some(LineReader& reader, std::span<char> into) {
  if (into.empty()) co_return std::size_t{0};
  if (reader.begin_ == reader.end_) {
    if (reader.ended_) co_return std::size_t{0};
    auto n = co_await reader.source_.read_some(into);
    if (n && *n == 0) reader.ended_ = true;
    co_return n;
  }
  const std::size_t n = std::min(into.size(), reader.end_ - reader.begin_);
  std::memcpy(into.data(), reader.buffer_.get() + reader.begin_, n);
  reader.begin_ += n;
  co_return n;
}

}  // namespace bridge::transport
