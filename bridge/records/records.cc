#include "bridge/records/records.h"

#include "bridge/records/record_reading.h"

namespace bridge::records {

namespace {

// Whole documents of the store are parsed with this nesting limit.
constexpr json::ParseOptions kFileParse{.max_depth = 128};

template <class E, std::size_t N>
json::Result<E> enum_from_name(std::string_view name, const std::string_view (&names)[N], std::string_view what) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) return static_cast<E>(i);
  }
  return json::fail("unknown variant `" + std::string(name) + "` of " + std::string(what));
}

template <class T, class Decode>
json::Result<T> parse_whole(std::string_view bytes, Decode decode_record) {
  auto v = json::parse(bytes, kFileParse);
  if (!v) return std::unexpected(v.error());
  return decode_record(*v);
}

}  // namespace

std::string_view tool_name(Tool t) { return kToolNames[static_cast<std::size_t>(t)]; }
std::string_view message_state_name(MessageState s) { return kMessageStateNames[static_cast<std::size_t>(s)]; }

json::Result<Tool> tool_from_name(std::string_view name) { return enum_from_name<Tool>(name, kToolNames, "tool"); }

json::Result<MessageState> message_state_from_name(std::string_view name) {
  return enum_from_name<MessageState>(name, kMessageStateNames, "message state");
}

json::Result<Tool> read_tool(const json::Value& v, bool allow_index) {
  if (v.type == json::Type::Unsigned && allow_index) {
    if (v.unsigned_value >= std::size(kToolNames)) return json::fail("tool index out of range");
    return static_cast<Tool>(v.unsigned_value);
  }
  auto index = json::read_unit_variant(v, kToolNames, "tool");
  if (!index) return std::unexpected(index.error());
  return static_cast<Tool>(*index);
}

json::Result<MessageState> read_message_state(const json::Value& v) {
  auto index = json::read_unit_variant(v, kMessageStateNames, "message state");
  if (!index) return std::unexpected(index.error());
  return static_cast<MessageState>(*index);
}

void encode(std::string& out, Tool t) { json::write_string(out, tool_name(t)); }
void encode(std::string& out, MessageState s) { json::write_string(out, message_state_name(s)); }

void write_tool_field(json::ObjectWriter& w, std::string_view name, Tool t) { w.field(name, t); }

void write_message_state_field(json::ObjectWriter& w, std::string_view name, MessageState s) { w.field(name, s); }

json::Status decode(const json::Value& v, Tool& out) { return assign(read_tool(v), out); }
json::Status decode(const json::Value& v, MessageState& out) { return assign(read_message_state(v), out); }

json::Result<InboxEntry> decode_inbox_entry(const json::Value& v) {
  InboxEntry e;
  json::Record r(v, "an inbox entry", json::ArrayForm::Allow);
  r.req("id", e.id)
      .req("seq", e.seq)
      .req("session", e.session)
      .req("from_session", e.from_session)
      .req("from_tool", e.from_tool)
      .req("from_computer", e.from_computer)
      .req("from_serial", e.from_serial)
      .req("here", e.here)
      .req("sent_at_ms", e.sent_at_ms)
      .req("received_at_ms", e.received_at_ms)
      .req("changed_at_ms", e.changed_at_ms)
      .req("state", e.state)
      .req("approved", e.approved)
      .req("held", e.held)
      .opt("over_internet", e.over_internet, false)
      .opt("paired_through_controller", e.paired_through_controller, false)
      .opt("paired_over_internet", e.paired_over_internet, false)
      .req("body", e.body);
  if (auto f = r.finish(); !f) return std::unexpected(f.error());
  return e;
}

json::Result<OutgoingMessage> decode_outgoing(const json::Value& v) {
  OutgoingMessage m;
  json::Record r(v, "an outgoing message", json::ArrayForm::Allow);
  r.req("id", m.id)
      .req("seq", m.seq)
      .req("to_serial", m.to_serial)
      .req("to_computer", m.to_computer)
      .req("to_session", m.to_session)
      .req("from_session", m.from_session)
      .req("from_tool", m.from_tool)
      .req("sent_at_ms", m.sent_at_ms)
      .opt("waiting_for_person", m.waiting_for_person, false)
      .req("body", m.body);
  if (auto f = r.finish(); !f) return std::unexpected(f.error());
  return m;
}

json::Status decode(const json::Value& v, InboxEntry& out) { return assign(decode_inbox_entry(v), out); }
json::Status decode(const json::Value& v, OutgoingMessage& out) { return assign(decode_outgoing(v), out); }

json::Result<InboxEntry> parse_inbox_entry(std::string_view bytes) {
  return parse_whole<InboxEntry>(bytes, decode_inbox_entry);
}

json::Result<OutgoingMessage> parse_outgoing(std::string_view bytes) {
  return parse_whole<OutgoingMessage>(bytes, decode_outgoing);
}

void encode_inbox_entry(const InboxEntry& e, std::string& out) {
  json::ObjectWriter w(out);
  w.field("id", e.id)
      .field("seq", e.seq)
      .field("session", e.session)
      .field("from_session", e.from_session)
      .field("from_tool", e.from_tool)
      .field("from_computer", e.from_computer)
      .field("from_serial", e.from_serial)
      .field("here", e.here)
      .field("sent_at_ms", e.sent_at_ms)
      .field("received_at_ms", e.received_at_ms)
      .field("changed_at_ms", e.changed_at_ms)
      .field("state", e.state)
      .field("approved", e.approved)
      .field("held", e.held)
      .field("over_internet", e.over_internet)
      .field("paired_through_controller", e.paired_through_controller)
      .field("paired_over_internet", e.paired_over_internet)
      .field("body", e.body);
  w.close();
}

void encode_outgoing(const OutgoingMessage& m, std::string& out) {
  json::ObjectWriter w(out);
  w.field("id", m.id)
      .field("seq", m.seq)
      .field("to_serial", m.to_serial)
      .field("to_computer", m.to_computer)
      .field("to_session", m.to_session)
      .field("from_session", m.from_session)
      .field("from_tool", m.from_tool)
      .field("sent_at_ms", m.sent_at_ms)
      .field("waiting_for_person", m.waiting_for_person)
      .field("body", m.body);
  w.close();
}

}  // namespace bridge::records
