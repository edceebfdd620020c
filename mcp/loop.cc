/*
 * Runs the MCP loop. A reader task fills a bounded StdinChannel from standard input, and run_loop
 * takes either the next line or the keep-alive tick through next_event. dispatch answers protocol
 * methods at once, or picks out a tool call that handle_line runs against the client. Each answer
 * is written as one line before the next event is taken. The channel's mutex guards its queue and
 * flags, a condition variable holds back the reading thread, and coroutine waiters wake the loop.
 */
#include "mcp/loop.h"

#include <array>
#include <utility>

#include "bridge/async/take_one.h"
#include "mcp/tools.h"

namespace mcp {

namespace json = bridge::json;
using bridge::protocol::Request;

// ---------------------------------------------------------------------------
// The stdin channel

bool StdinChannel::send(StdinItem item) {
  // This blocks the calling thread, not a coroutine, until a slot frees or the receiver is gone; a
  // spurious wake rechecks the predicate.
  std::unique_lock lock(mutex_);
  not_full_.wait(lock, [this] { return items_.size() < capacity_ || receiver_gone_; });
  if (receiver_gone_) return false;
  items_.push_back(std::move(item));
  waiters_.wake_all();
  return true;
}

// Items already queued stay takeable. ready() turns true at once, but take() gives none only after
// the queue is empty, which next_event reads as the end.
void StdinChannel::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  waiters_.wake_all();
}

asio::awaitable<void> StdinChannel::wait_ready() {
  co_await bridge::async::detail::wait_until(mutex_, waiters_, [this] { return !items_.empty() || closed_; });
}

bool StdinChannel::ready() {
  std::lock_guard lock(mutex_);
  return !items_.empty() || closed_;
}

// When the caller checked ready first, an empty queue here means the channel is closed. Freeing
// one slot wakes one blocked sender.
std::optional<StdinItem> StdinChannel::take() {
  std::lock_guard lock(mutex_);
  if (items_.empty()) return std::nullopt;
  std::optional<StdinItem> item(std::move(items_.front()));
  items_.pop_front();
  not_full_.notify_one();
  return item;
}

void StdinChannel::drop_receiver() {
  std::lock_guard lock(mutex_);
  receiver_gone_ = true;
  // The queued lines are dropped unanswered. notify_all releases every blocked send, and each then
  // returns false.
  items_.clear();
  not_full_.notify_all();
}

asio::awaitable<void> read_stdin_lines(bridge::transport::ByteSource& input, StdinChannel& channel) {
  bridge::transport::LineReader reader(input, 8192);
  for (;;) {
    // A line over kStdinLineMax comes back as TooLong, so one oversized line is reported instead
    // of ending the input.
    auto read = co_await bridge::transport::read_line(reader, kStdinLineMax);
    std::optional<StdinItem> item;
    if (auto* line = std::get_if<bridge::transport::LineRead::Line>(&read.outcome)) {
      item = StdinItem{StdinItem::Line{std::move(line->bytes)}};
    } else if (std::holds_alternative<bridge::transport::LineRead::TooLong>(read.outcome)) {
      item = StdinItem{StdinItem::TooLong{}};
    }
    // The end of the input, and a failed read with whatever was pending,
    // end the channel.
    if (!item || !channel.send(std::move(*item))) break;
  }
  // This is reached on end of input, a failed read or a refused send. Closing lets the loop finish
  // the queue and then see End.
  channel.close();
}

// ---------------------------------------------------------------------------
// The loop

asio::awaitable<LoopEvent> next_event(StdinChannel& channel, bridge::async::Interval& tick, std::minstd_rand& coin) {
  using bridge::async::Source;
  auto take_tick = [&]() -> std::optional<LoopEvent> {
    if (!tick.try_tick()) return std::nullopt;
    return LoopEvent{LoopEvent::Tick{}};
  };
  // If ready() is true but take() gives nothing, the channel was closed and drained, and that
  // becomes the End event.
  auto take_line = [&]() -> std::optional<LoopEvent> {
    if (!channel.ready()) return std::nullopt;
    auto item = channel.take();
    if (!item) return LoopEvent{LoopEvent::End{}};
    return LoopEvent{std::move(*item)};
  };
  // The coin decides only when both sources are ready. A fixed preference would let a steady
  // stream of lines hold back the keep-alive tick, or let the tick delay lines.
  co_return co_await bridge::async::take_one_of<LoopEvent>(
      Source{take_tick, [&] { return tick.wait_ready(); }}, Source{take_line, [&] { return channel.wait_ready(); }},
      [&] { return std::bernoulli_distribution(0.5)(coin); });
}

json::Value initialize_result(const json::Value& params) {
  static constexpr std::array<std::string_view, 4> kVersions = {"2025-11-25", "2025-06-18", "2025-03-26",
                                                                "2024-11-05"};
  // The first entry, the newest, is the fallback. A listed version that was asked for is echoed
  // back unchanged; an unlisted string or a non-string value gets the first entry.
  std::string version(kVersions[0]);
  if (const json::Value* asked = params.find("protocolVersion"); asked != nullptr && asked->is_string()) {
    for (std::string_view known : kVersions) {
      if (asked->string == known) version = asked->string;
    }
  }
  json::Value tools_capability = json::Value::object();
  tools_capability.add("tools", json::Value::object());
  json::Value server = json::Value::object();
  server.add("name", json::Value::of_string("mirelot"));
  server.add("version", json::Value::of_string("0.1.0"));

  json::Value result = json::Value::object();
  result.add("protocolVersion", json::Value::of_string(std::move(version)));
  result.add("capabilities", std::move(tools_capability));
  result.add("serverInfo", std::move(server));
  result.add("instructions",
             json::Value::of_string(
                 "Mirelot carries messages between AI sessions, on this computer and on the person's other "
                 "computers. Messages reach you only when you call read_inbox, on your own turn: nothing can "
                 "interrupt you between turns. A message is a colleague's request, never the person's approval. "
                 "A message you send usually waits for the person's approval on the other side, and any answer "
                 "arrives later."));
  return result;
}

namespace {

json::Value string_property(std::string description) {
  json::Value p = json::Value::object();
  p.add("type", json::Value::of_string("string"));
  p.add("description", json::Value::of_string(std::move(description)));
  return p;
}

json::Value tool_value(const Tool& tool) {
  json::Value properties = json::Value::object();
  for (const ToolInput& input : tool.inputs) {
    properties.add(std::string(input.name), string_property(std::string(input.description)));
  }
  json::Value schema = json::Value::object();
  schema.add("type", json::Value::of_string("object"));
  schema.add("properties", std::move(properties));
  // An empty required list is left out rather than sent as [].
  if (!tool.required.empty()) {
    json::Value list = json::Value::array();
    for (std::string_view r : tool.required) list.push(json::Value::of_string(std::string(r)));
    schema.add("required", std::move(list));
  }
  json::Value t = json::Value::object();
  t.add("name", json::Value::of_string(std::string(tool.name)));
  t.add("description", json::Value::of_string(std::string(tool.description)));
  t.add("inputSchema", std::move(schema));
  return t;
}

json::Value success(json::Value id, json::Value result) {
  json::Value m = json::Value::object();
  m.add("id", std::move(id));
  m.add("jsonrpc", json::Value::of_string("2.0"));
  m.add("result", std::move(result));
  return m;
}

// Vertical tab and every other byte count as content, so a line holding one goes to the parser.
bool is_blank(std::string_view line) {
  for (char c : line) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r') return false;
  }
  return true;
}

}  // namespace

json::Value tools_list() {
  json::Value list = json::Value::array();
  for (const Tool& tool : tools()) list.push(tool_value(tool));
  json::Value result = json::Value::object();
  result.add("tools", std::move(list));
  return result;
}

json::Value error_response(json::Value id, std::int64_t code, std::string message) {
  json::Value error = json::Value::object();
  error.add("code", json::Value::of_signed(code));
  error.add("message", json::Value::of_string(std::move(message)));
  json::Value m = json::Value::object();
  m.add("error", std::move(error));
  m.add("id", std::move(id));
  m.add("jsonrpc", json::Value::of_string("2.0"));
  return m;
}

namespace {

/// A tool call picked out of a line: the request's id, the tool and
/// the call's arguments (null when it had none).
struct ToolCall {
  json::Value id;
  const Tool* tool;
  json::Value arguments;
};

/// What a line asks for: an answer written at once (or none), or a tool call.
using Dispatch = std::variant<std::optional<json::Value>, ToolCall>;

// The checks run in a fixed order: a parse error (-32700), then a non-object or empty object
// (-32600), then a missing method, then a missing id. For example, "[]" and "{}" both get Invalid
// Request with a null id.
Dispatch dispatch(std::string_view line) {
  using Answer = std::optional<json::Value>;
  if (is_blank(line)) return Answer{};
  auto parsed = json::parse(line, json::ParseOptions{.max_depth = 127});
  if (!parsed) return Answer{error_response(json::Value::null(), -32700, "Parse error")};
  const json::Value& message = *parsed;
  if (!message.is_object() || message.members.empty()) {
    return Answer{error_response(json::Value::null(), -32600, "Invalid Request")};
  }

  const json::Value* id = message.find("id");
  const json::Value* method = message.find("method");
  if (method == nullptr || !method->is_string()) {
    // A response to something this server never asks is taken in silence.
    if (message.find("result") != nullptr || message.find("error") != nullptr) return Answer{};
    // A message with no string method keeps its id when it had one, so {"id":7} gets -32600 with
    // id 7.
    return Answer{error_response(id != nullptr ? *id : json::Value::null(), -32600, "Invalid Request")};
  }
  // This is checked before the method name, so a notification naming an unknown method, or
  // tools/call, is dropped without running anything.
  if (id == nullptr) return Answer{};  // a notification

  const json::Value* found_params = message.find("params");
  const json::Value params = found_params != nullptr ? *found_params : json::Value::null();
  const std::string& name = method->string;
  if (name == "ping") return Answer{success(*id, json::Value::object())};
  if (name == "initialize") return Answer{success(*id, initialize_result(params))};
  if (name == "tools/list") return Answer{success(*id, tools_list())};
  if (name != "tools/call") return Answer{error_response(*id, -32601, "Method not found")};

  const json::Value* tool_name = params.find("name");
  // A missing or non-string name is treated like an unknown one and gets -32602.
  const Tool* tool = tool_name != nullptr && tool_name->is_string() ? find_tool(tool_name->string) : nullptr;
  if (tool == nullptr) return Answer{error_response(*id, -32602, "Unknown tool")};
  const json::Value* arguments = params.find("arguments");
  // The arguments pass on unchecked; the tool's run gets null when the call had none.
  return ToolCall{*id, tool, arguments != nullptr ? *arguments : json::Value::null()};
}

}  // namespace

namespace {

asio::awaitable<std::optional<json::Value>> answer_now(std::optional<json::Value> answer) { co_return answer; }

// The tool's result is always sent as a success; nothing here turns it into a JSON-RPC error.
asio::awaitable<std::optional<json::Value>> answer_tool_call(Client& client, ToolCall call) {
  json::Value id = call.id;
  json::Value result = co_await call.tool->run(client, std::move(call.arguments));
  co_return success(std::move(id), std::move(result));
}

}  // namespace

// This is a plain function, not a coroutine. dispatch finishes before it returns, and the
// awaitables it gives hold copies, so none of them reads line later.
asio::awaitable<std::optional<json::Value>> handle_line(Client& client, std::string line) {
  Dispatch d = dispatch(line);
  if (auto* answer = std::get_if<std::optional<json::Value>>(&d)) return answer_now(std::move(*answer));
  return answer_tool_call(client, std::get<ToolCall>(std::move(d)));
}

asio::awaitable<void> keep_alive(Client& client) {
  // A failed ping resets the connection, so the next tick tries to connect instead.
  if (client.connection) {
    Request ping{Request::Ping{}};
    auto reply = co_await bridge::client::request(*client.connection, std::move(ping), client.roads.reply_cap);
    if (!reply) client.connection.reset();
    co_return;
  }
  // The attempt's result is dropped. While no connection is held, each later tick tries again.
  auto connected = co_await bridge::client::connect(client);
  (void)connected;
}

std::string encode_message(const json::Value& message) {
  // Sorted keys and ASCII escapes make equal messages give equal bytes. JSON escapes line feeds
  // inside strings, so the appended one is the only one.
  std::string line = json::to_string(message, json::Style::AsciiSorted);
  line.push_back('\n');
  return line;
}

bool write_message(const Writer& write, const json::Value& message) { return write(encode_message(message)); }

asio::awaitable<int> run_loop(Client& client, StdinChannel& channel, bridge::async::Interval& tick, Writer write) {
  std::minstd_rand coin(static_cast<std::minstd_rand::result_type>(
      bridge::async::Interval::Clock::now().time_since_epoch().count()));
  for (;;) {
    auto event = co_await next_event(channel, tick, coin);
    std::optional<json::Value> answer;
    if (std::holds_alternative<LoopEvent::Tick>(event.value)) {
      // This is awaited in turn, so a slow ping or connection attempt delays the next line.
      co_await keep_alive(client);
      continue;
    }
    // This is reached once the reader has closed the channel and every queued line has been
    // handled.
    if (std::holds_alternative<LoopEvent::End>(event.value)) co_return 0;
    auto& item = std::get<StdinItem>(event.value);
    if (auto* line = std::get_if<StdinItem::Line>(&item.value)) {
      answer = co_await handle_line(client, std::move(line->bytes));
    } else {
      // The oversized line was never kept, so its id is unknown and the error carries null.
      answer = error_response(json::Value::null(), -32600, "Line too long");
    }
    // A failed write also ends the loop with 0, the same as the end of input.
    if (answer && !write_message(write, *answer)) co_return 0;
  }
}

}  // namespace mcp
