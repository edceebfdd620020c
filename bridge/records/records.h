#pragma once
// The message records of a person's broker and their JSON form: the AI client
// kind (`Tool`), where an inbox message stands (`MessageState`), one message
// in a session's inbox (`InboxEntry`) and one waiting to go to another
// computer (`OutgoingMessage`).

#include <cstdint>
#include <string>
#include <string_view>

#include "bridge/records/identity.h"
#include "bridge/util/json.h"

namespace bridge::records {

enum class Tool : std::uint8_t { Claude, Codex, Cursor, Antigravity };
inline constexpr std::string_view kToolNames[] = {"Claude", "Codex", "Cursor", "Antigravity"};

enum class MessageState : std::uint8_t { Waiting, Ready, Delivered, Deleted };
inline constexpr std::string_view kMessageStateNames[] = {"waiting", "ready", "delivered", "deleted"};

/// The JSON name of a tool, which is also its display text.
std::string_view tool_name(Tool t);
std::string_view message_state_name(MessageState s);

/// Exact, case-sensitive name matches.
json::Result<Tool> tool_from_name(std::string_view name);
json::Result<MessageState> message_state_from_name(std::string_view name);

/// Reads a Tool from "Name" or {"Name":null}. `allow_index` also takes the
/// index 0 to 3, which only readers of tagged messages that buffer the value
/// (the register request, a sessions frame's rows) allow.
json::Result<Tool> read_tool(const json::Value& v, bool allow_index = false);
json::Result<MessageState> read_message_state(const json::Value& v);

void write_tool_field(json::ObjectWriter& w, std::string_view name, Tool t);
void write_message_state_field(json::ObjectWriter& w, std::string_view name, MessageState s);

/// One message for one session on this computer; stored as inbox/<id>.json.
struct InboxEntry {
  std::string id;
  std::uint64_t seq = 0;
  std::string session;
  std::string from_session;
  Tool from_tool = Tool::Claude;
  std::string from_computer;
  Serial from_serial;
  bool here = false;
  std::uint64_t sent_at_ms = 0;
  std::uint64_t received_at_ms = 0;
  std::uint64_t changed_at_ms = 0;
  MessageState state = MessageState::Waiting;
  bool approved = false;
  bool held = false;
  bool over_internet = false;
  bool paired_through_controller = false;
  bool paired_over_internet = false;
  std::string body;

  bool operator==(const InboxEntry&) const = default;
};

/// One message for a session on another computer; stored as outbox/<id>.json.
struct OutgoingMessage {
  std::string id;
  std::uint64_t seq = 0;
  Serial to_serial;
  std::string to_computer;
  std::string to_session;
  std::string from_session;
  Tool from_tool = Tool::Claude;
  std::uint64_t sent_at_ms = 0;
  bool waiting_for_person = false;
  std::string body;

  bool operator==(const OutgoingMessage&) const = default;
};

/// Whole-buffer parses: one record (object or array form), then only white space.
json::Result<InboxEntry> parse_inbox_entry(std::string_view bytes);
json::Result<OutgoingMessage> parse_outgoing(std::string_view bytes);

/// Reads a record from a parsed value (object or array form).
json::Result<InboxEntry> decode_inbox_entry(const json::Value& v);
json::Result<OutgoingMessage> decode_outgoing(const json::Value& v);

/// Appends the record's compact JSON object, members in declared order.
void encode_inbox_entry(const InboxEntry& e, std::string& out);
void encode_outgoing(const OutgoingMessage& m, std::string& out);

/// The tool readers for member tables: `read_tool` without and with the index.
json::Status decode_tool(const json::Value& v, Tool& out);
json::Status decode_tool_or_index(const json::Value& v, Tool& out);

// Hooks for the generic JSON readers and writers (lists, optional members).
json::Status decode(const json::Value& v, Tool& out);
json::Status decode(const json::Value& v, MessageState& out);
json::Status decode(const json::Value& v, InboxEntry& out);
json::Status decode(const json::Value& v, OutgoingMessage& out);
void encode(std::string& out, Tool t);
void encode(std::string& out, MessageState s);
inline void encode(std::string& out, const InboxEntry& e) { encode_inbox_entry(e, out); }
inline void encode(std::string& out, const OutgoingMessage& m) { encode_outgoing(m, out); }

}  // namespace bridge::records
