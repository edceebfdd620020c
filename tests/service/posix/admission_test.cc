#include "service/admission.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>

#include <chrono>
#include <string>

#include "service/consent_connection.h"

namespace {

using namespace std::chrono_literals;
using Socket = asio::local::stream_protocol::socket;

// Writes `bytes` into one end of a socket pair, then reads the first line
// from the other end; what the line reader finds after it.
struct FirstLine {
  std::optional<std::string> line;
  std::string rest;
};

FirstLine first_line_of(const std::string& bytes, bool close_after, std::chrono::milliseconds timeout = 2s) {
  asio::io_context io;
  Socket client(io), server(io);
  asio::local::connect_pair(client, server);
  asio::write(client, asio::buffer(bytes));
  if (close_after) client.shutdown(Socket::shutdown_send);
  auto read = asio::co_spawn(io, host::read_first_line_within(server, timeout), asio::use_future);
  io.run();
  FirstLine out{read.get(), {}};
  // What is left in the socket stays for the request loop.
  if (!close_after) client.shutdown(Socket::shutdown_send);
  std::error_code ec;
  char buffer[512];
  for (std::size_t n; (n = server.read_some(asio::buffer(buffer), ec)) > 0 && !ec;) out.rest.append(buffer, n);
  return out;
}

TEST(FirstLine, ReadsUpTo256BytesAndLeavesTheRest) {
  const std::string max(256, 'a');
  struct Case {
    std::string bytes;
    bool close_after;
    std::optional<std::string> line;
  };
  const Case cases[] = {
      {max + "\nnext\n", false, max},
      {"{\"role\":\"session\"}\n{\"op\":\"ping\"}\n", false, "{\"role\":\"session\"}"},
      {"\n", false, ""},
      {max + "a\n", false, std::nullopt},    // a 257th byte before the "\n"
      {"no line end", true, std::nullopt},  // the socket ends after some bytes
      {"", true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 40));
    FirstLine got = first_line_of(c.bytes, c.close_after);
    EXPECT_EQ(got.line, c.line);
    if (c.line) {
      EXPECT_EQ(got.rest, c.bytes.substr(c.line->size() + 1));
    }
  }
}

TEST(FirstLine, ASilentClientMissesTheDeadline) {
  const auto start = std::chrono::steady_clock::now();
  FirstLine got = first_line_of("{\"role\"", false, 200ms);
  EXPECT_FALSE(got.line);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
}

TEST(WindowIntegrity, AssistiveWindowLowersTheRequiredLevel) {
  EXPECT_EQ(host::required_window_integrity(0x4000, 0), 0x4000u);
  EXPECT_EQ(host::required_window_integrity(0x4000, 1), 0x4000u);           // own desktop only
  EXPECT_EQ(host::required_window_integrity(0x4000, 1u << 8), 0x2010u);     // assistive window
  EXPECT_EQ(host::required_window_integrity(0x4000, 1u << 16), 0x4000u);    // assistive input only
  EXPECT_EQ(host::required_window_integrity(0x2000, 1u << 8), 0x2000u);
}

}  // namespace
