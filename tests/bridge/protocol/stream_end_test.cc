// Lines read over the system's own local connection (a Unix socket on Linux,
// a named pipe on Windows) when the other side closes: the bytes before the
// close are the input, a last line without its "\n" included, whichever side
// wrote them. A pipe's reads end with errors of their own, not with the end
// of file, and those must read as the end here too.

#include "bridge/protocol/transport.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "platform/local_stream.h"
#include "platform/own_endpoint.h"
#include "platform/transport.h"
#include "support/line_reads.h"
#include "support/temp_dir.h"

namespace bridge::transport {
namespace {

using platform::local::Stream;
using testing_support::kEnd;
using testing_support::line;
using testing_support::read_all;
using namespace std::chrono_literals;

// Both ends of one connection through an own endpoint of a fresh name.
struct Connection {
  Stream server;
  Stream client;
};

Connection connect(asio::io_context& io, const std::filesystem::path& folder) {
  std::string id;
  std::mt19937_64 random{std::random_device()()};
  for (int i = 0; i < 32; ++i) id.push_back("0123456789abcdef"[random() % 16]);
  auto listening = platform::transport::create_server(io.get_executor(), id, folder);
  EXPECT_TRUE(listening) << listening.error().text();
  if (!listening) return {Stream(io), Stream(io)};
  auto accepted = listening->acceptor.async_accept(asio::use_future);
  auto handle = platform::transport::open_pipe(listening->name);
  EXPECT_TRUE(handle) << handle.error().error.text();
  if (!handle) return {Stream(io), Stream(io)};
  auto client = platform::local::adopt_stream(io.get_executor(), std::move(*handle));
  EXPECT_TRUE(client);
  io.restart();
  io.run_for(5s);
  EXPECT_EQ(accepted.wait_for(0s), std::future_status::ready);
  return {accepted.get(), std::move(*client)};
}

TEST(LinesBeforeAClose, AreTheInputOnEitherSide) {
  struct Case {
    const char* name;
    bool server_writes;
    std::string bytes;
    std::vector<LineRead> reads;
  };
  const std::vector<Case> cases = {
      {"the client's last line without a line feed", false, "abc\ndef", {line("abc"), line("def"), kEnd}},
      {"the server's last line without a line feed", true, "abc\ndef", {line("abc"), line("def"), kEnd}},
      {"the client's lines, all ended", false, "abc\n", {line("abc"), kEnd}},
      {"the server closing without a byte", true, "", {kEnd}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir dir;
    asio::io_context io;
    Connection connection = connect(io, dir / "folder");
    Stream& writer = c.server_writes ? connection.server : connection.client;
    Stream& reader_end = c.server_writes ? connection.client : connection.server;
    if (!c.bytes.empty()) asio::write(writer, asio::buffer(c.bytes));
    writer.close();

    StreamSource<Stream> source(reader_end);
    LineReader reader(source);
    EXPECT_EQ(read_all(io, reader, 16), c.reads);
  }
}

}  // namespace
}  // namespace bridge::transport
