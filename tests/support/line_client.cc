/*
 * Implements the test line client as a blocking connection to the broker's local socket or pipe,
 * driven by its own io_context so each read can stop at a deadline. `connect` retries a busy pipe,
 * then adopts the handle into the stream. Reads keep bytes past the last newline in `buffer_`, so
 * later `read_line` calls hand them out first. `hello` and `request` each send one line and read
 * one reply through `read_reply`. A moved-from client has no socket, which the destructor checks
 * before closing.
 */
#include "support/line_client.h"

#include <asio/read.hpp>
#include <asio/write.hpp>

#include <array>
#include <utility>

#include <thread>

#include "platform/transport.h"

namespace testing_support {

using bridge::protocol::Reply;
using bridge::protocol::Request;

LineClient::LineClient()
    : io_(std::make_unique<asio::io_context>()),
      socket_(std::make_unique<platform::local::Stream>(*io_)) {}

LineClient::LineClient(LineClient&&) noexcept = default;
LineClient& LineClient::operator=(LineClient&&) noexcept = default;

LineClient::~LineClient() {
  if (socket_) close();
}

std::optional<LineClient> LineClient::connect(const std::filesystem::path& path) {
  LineClient client;
  // While the broker's queue is full (on Windows: every instance of its pipe
  // is taken, and it is about to make the next one), try again for a while,
  // as its clients do.
  auto handle = platform::transport::open_pipe(path);
  // Up to 400 tries, 5 ms apart, give the broker about two seconds; any error that is not busy
  // ends the attempt at once.
  for (int retries = 0; !handle && handle.error().busy && retries < 400; ++retries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    handle = platform::transport::open_pipe(path);
  }
  if (!handle) return std::nullopt;
  auto stream = platform::local::adopt_stream(client.io_->get_executor(), std::move(*handle));
  if (!stream) return std::nullopt;
  *client.socket_ = std::move(*stream);
  return client;
}

bool LineClient::send_raw(std::string_view bytes) {
  std::error_code ec;
  asio::write(*socket_, asio::buffer(bytes.data(), bytes.size()), ec);
  return !ec;
}

bool LineClient::send_line(std::string_view line) {
  std::string bytes;
  bytes.reserve(line.size() + 1);
  bytes.append(line);
  bytes.push_back('\n');
  return send_raw(bytes);
}

LineClient::Read LineClient::read_line(Duration wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::array<char, 65536> chunk;
  for (;;) {
    // Buffered lines are handed out before any new read, so one chunk holding two lines serves two
    // calls: with "a\nb" buffered, "a" comes back and "b" waits for its newline.
    if (auto end = buffer_.find('\n'); end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return Line{std::move(line)};
    }
    bool done = false;
    std::error_code result;
    std::size_t got = 0;
    socket_->async_read_some(asio::buffer(chunk), [&](std::error_code ec, std::size_t n) {
      done = true;
      result = ec;
      got = n;
    });
    // The context stopped when the previous run ran out of work, so it must be restarted before it
    // runs the new read.
    io_->restart();
    io_->run_until(deadline);
    if (!done) {
      // Out of time: the pending read is cancelled and its handler run
      // before the buffer it reads into goes away.
      socket_->cancel();
      io_->restart();
      io_->run();
      // A read that completed just as the deadline passed may still have delivered bytes; they are
      // kept for the next call rather than lost.
      if (got > 0) buffer_.append(chunk.data(), got);
      return TimedOut{};
    }
    // Any read error, including the end of the stream, is reported as Closed.
    if (result) return Closed{};
    buffer_.append(chunk.data(), got);
  }
}

std::optional<Reply> LineClient::read_reply(Duration wait) {
  auto read = read_line(wait);
  const Line* line = std::get_if<Line>(&read);
  // A timeout, a close, or a line that does not parse as a reply each give none.
  if (line == nullptr) return std::nullopt;
  auto reply = bridge::protocol::read_reply(line->bytes);
  if (!reply) return std::nullopt;
  return std::move(*reply);
}

std::optional<Reply> LineClient::hello(std::string_view token) {
  std::string line = "{\"token\":\"";
  line.append(token);
  line.append("\"}");
  if (!send_line(line)) return std::nullopt;
  return read_reply();
}

std::optional<Reply> LineClient::request(const Request& request, Duration wait) {
  if (!send_line(bridge::protocol::write_request(request))) return std::nullopt;
  return read_reply(wait);
}

bool LineClient::closed_by_broker(Duration wait) {
  return std::holds_alternative<Closed>(read_line(wait));
}

void LineClient::close() {
  std::error_code ec;
  socket_->close(ec);
}

}  // namespace testing_support
