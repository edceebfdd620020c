#pragma once
// The three tools the AI is offered, and every text they give it.
//
// Each call of a tool becomes one request to the broker (`broker_call`), and
// the answer becomes one text wrapped in a tool result: the tool's own text
// for the reply it expects, its refusal text with the refusal's sentence,
// the failure's sentence when the broker could not be reached, and a fixed
// sentence for a reply of any other kind. No tool ever answers with a
// protocol error, and none logs anything.

#include <asio/awaitable.hpp>

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "bridge/protocol/client.h"
#include "bridge/util/json.h"
#include "bridge/records/notices.h"
#include "bridge/protocol/protocol.h"

namespace mcp {

using bridge::client::Client;
using bridge::client::ClientFailure;

/// {"content":[{"type":"text","text":text}],"isError":is_error}.
bridge::json::Value tool_result(std::string text, bool is_error);

std::string_view refusal_text(bridge::protocol::RefusalCode code);
std::string_view drop_reason_text(bridge::records::DropReason reason);
std::string notice_text(const bridge::records::Notice& notice);
/// What became of a sent message: `id` from the reply, `to` exactly as the AI
/// wrote it.
std::string sent_text(std::string_view id, std::string_view to, const bridge::protocol::SentState& state);

/// The text of a delivery: notices, messages (or "No new messages."), then
/// what more there is, joined by blank lines.
std::string delivery_text(const bridge::protocol::Reply::Delivery& delivery);
/// The session list as indented JSON with sorted keys, and `you`.
std::string sessions_text(const bridge::protocol::Reply::Sessions& sessions, std::string_view you);

/// One request to the broker: connects first when there is no connection; a
/// failed request drops the connection. A reply of any kind keeps it.
asio::awaitable<std::expected<bridge::protocol::Reply, ClientFailure>> broker_call(Client& client,
                                                                                   bridge::protocol::Request r);

/// `arguments` is the call's "arguments" member, null when it had none.
asio::awaitable<bridge::json::Value> send_message(Client& client, bridge::json::Value arguments);
asio::awaitable<bridge::json::Value> read_inbox(Client& client);
asio::awaitable<bridge::json::Value> list_sessions(Client& client);

/// One member of a tool's input: a string, with what it means.
struct ToolInput {
  std::string_view name;
  std::string_view description;
};

/// One tool as `tools/list` shows it and `tools/call` runs it. Adding a tool
/// is adding one row to `tools()`.
struct Tool {
  std::string_view name;
  std::string_view description;
  /// The input's members, in the order they are listed.
  std::span<const ToolInput> inputs;
  /// The members a call must give; none leaves "required" out.
  std::span<const std::string_view> required;
  /// Runs a call with its "arguments" (null when it had none).
  asio::awaitable<bridge::json::Value> (*run)(Client& client, bridge::json::Value arguments);
};

/// Every tool, in the order `tools/list` gives them.
std::span<const Tool> tools();

/// The tool called `name` exactly; none for any other name.
const Tool* find_tool(std::string_view name);

}  // namespace mcp
