// The MCP program's handling of one line from the AI client, with no broker
// to reach (every tool call meets "not running", as when the broker is
// down). Every line gives no answer or one message that writes as one line
// of ASCII.

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "fuzz/check.h"
#include "mcp/loop.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::filesystem::path nowhere = "/nonexistent/mirelot-fuzz";
  mcp::Client client;
  client.args = bridge::client::Args{"me", bridge::records::Tool::Claude, nowhere};
  client.roads.service_enabled = [] { return false; };

  asio::io_context io;
  auto answer = asio::co_spawn(io, mcp::handle_line(client, std::string(fuzz::text_of(data, size))), asio::use_future);
  io.run();
  auto message = answer.get();
  if (!message) return 0;
  const std::string line = mcp::encode_message(*message);
  if (line.empty() || line.back() != '\n') fuzz::fail("an answer without its line end", line);
  for (std::size_t i = 0; i < line.size(); ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    if (c >= 0x80 || (c == '\n' && i + 1 != line.size())) fuzz::fail("an answer that is not one ASCII line", line);
  }
  return 0;
}
