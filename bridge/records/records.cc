/*
 * Maps the message records and their two enumerations to JSON through the shared codec. Member
 * tables give each InboxEntry and OutgoingMessage member's name and whether it is required, and
 * thin functions route names, hooks and whole-file parses through them. Enumerations are written
 * as their names from kToolNames and kMessageStateNames and read back by name; a Tool can also be
 * read by index when the caller asks. Record readers accept an object or an array form, and
 * parse_whole adds the file step: parse the bytes with a 128-level nesting limit, then decode the
 * value.
 */
#include "bridge/records/records.h"

#include "bridge/util/codec.h"

namespace bridge::codec {

using records::InboxEntry;
using records::OutgoingMessage;

// Only the three flag members over_internet, paired_through_controller and paired_over_internet
// are Opt, so an entry lacking any of them still reads; every other member is Req. This order is
// also the element order of the array form, so reordering it changes how stored arrays are read.
template <>
struct Fields<InboxEntry> {
  using E = InboxEntry;
  static constexpr auto list = std::tuple{
      Req{"id", &E::id},
      Req{"seq", &E::seq},
      Req{"session", &E::session},
      Req{"from_session", &E::from_session},
      Req{"from_tool", &E::from_tool},
      Req{"from_computer", &E::from_computer},
      Req{"from_serial", &E::from_serial},
      Req{"here", &E::here},
      Req{"sent_at_ms", &E::sent_at_ms},
      Req{"received_at_ms", &E::received_at_ms},
      Req{"changed_at_ms", &E::changed_at_ms},
      Req{"state", &E::state},
      Req{"approved", &E::approved},
      Req{"held", &E::held},
      Opt{"over_internet", &E::over_internet},
      Opt{"paired_through_controller", &E::paired_through_controller},
      Opt{"paired_over_internet", &E::paired_over_internet},
      Req{"body", &E::body},
  };
};

template <>
struct Fields<OutgoingMessage> {
  using M = OutgoingMessage;
  // Only waiting_for_person is Opt; every other member must be present.
  static constexpr auto list = std::tuple{
      Req{"id", &M::id},
      Req{"seq", &M::seq},
      Req{"to_serial", &M::to_serial},
      Req{"to_computer", &M::to_computer},
      Req{"to_session", &M::to_session},
      Req{"from_session", &M::from_session},
      Req{"from_tool", &M::from_tool},
      Req{"sent_at_ms", &M::sent_at_ms},
      Opt{"waiting_for_person", &M::waiting_for_person},
      Req{"body", &M::body},
  };
};

}  // namespace bridge::codec

namespace bridge::records {

namespace {

// Whole documents of the store are parsed with this nesting limit.
constexpr json::ParseOptions kFileParse{.max_depth = 128};

// Linear scan of the name table; the matching index is cast to the enum, so the table must follow
// declaration order. Matching is exact: "claude" for Tool gives the error unknown variant `claude`
// of tool.
template <class E, std::size_t N>
json::Result<E> enum_from_name(std::string_view name, const std::string_view (&names)[N], std::string_view what) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) return static_cast<E>(i);
  }
  return json::fail("unknown variant `" + std::string(name) + "` of " + std::string(what));
}

// A parse error and a decode error both come back as the JSON reader's error value; no record is
// returned on failure.
template <class T, class Decode>
json::Result<T> parse_whole(std::string_view bytes, Decode decode_record) {
  auto v = json::parse(bytes, kFileParse);
  if (!v) return std::unexpected(v.error());
  return decode_record(*v);
}

}  // namespace

std::string_view tool_name(Tool t) { return codec::enum_name(kToolNames, t); }
std::string_view message_state_name(MessageState s) { return codec::enum_name(kMessageStateNames, s); }

json::Result<Tool> tool_from_name(std::string_view name) { return enum_from_name<Tool>(name, kToolNames, "tool"); }

json::Result<MessageState> message_state_from_name(std::string_view name) {
  return enum_from_name<MessageState>(name, kMessageStateNames, "message state");
}

// An index is taken only when allow_index is set and the value is an unsigned integer; e.g. 2
// gives Cursor, while 4 fails as out of range. Any other value, including an index with
// allow_index false, goes to the decode hook and so must be a name form.
json::Result<Tool> read_tool(const json::Value& v, bool allow_index) {
  if (v.type == json::Type::Unsigned && allow_index) {
    if (v.unsigned_value >= std::size(kToolNames)) return json::fail("tool index out of range");
    return static_cast<Tool>(v.unsigned_value);
  }
  Tool t{};
  if (auto read = decode(v, t); !read) return std::unexpected(read.error());
  return t;
}

json::Result<MessageState> read_message_state(const json::Value& v) {
  MessageState s{};
  if (auto read = decode(v, s); !read) return std::unexpected(read.error());
  return s;
}

// Both writers emit just the name string, the same text the name readers accept.
void encode(std::string& out, Tool t) { json::write_string(out, tool_name(t)); }
void encode(std::string& out, MessageState s) { json::write_string(out, message_state_name(s)); }

// w.field writes the value through the encode overloads above, so the member holds the plain name
// string.
void write_tool_field(json::ObjectWriter& w, std::string_view name, Tool t) { w.field(name, t); }

void write_message_state_field(json::ObjectWriter& w, std::string_view name, MessageState s) { w.field(name, s); }

json::Status decode_tool(const json::Value& v, Tool& out) {
  // NameOrUnit is the form the header describes for read_tool: "Claude" or {"Claude":null}.
  return codec::decode_enum(v, kToolNames, "tool", out, codec::EnumForm::NameOrUnit);
}
json::Status decode_tool_or_index(const json::Value& v, Tool& out) {
  // For member tables that must also accept an index, such as the sessions frame's tool reader.
  return codec::assign(read_tool(v, /*allow_index=*/true), out);
}
json::Status decode(const json::Value& v, Tool& out) { return decode_tool(v, out); }
json::Status decode(const json::Value& v, MessageState& out) {
  return codec::decode_enum(v, kMessageStateNames, "message state", out, codec::EnumForm::NameOrUnit);
}

json::Result<InboxEntry> decode_inbox_entry(const json::Value& v) {
  // ArrayForm::Allow lets a stored entry be an array of values in Fields<InboxEntry> order as well
  // as an object.
  return codec::read_members<InboxEntry>(v, "an inbox entry", json::ArrayForm::Allow);
}

json::Result<OutgoingMessage> decode_outgoing(const json::Value& v) {
  return codec::read_members<OutgoingMessage>(v, "an outgoing message", json::ArrayForm::Allow);
}

json::Status decode(const json::Value& v, InboxEntry& out) { return codec::assign(decode_inbox_entry(v), out); }
json::Status decode(const json::Value& v, OutgoingMessage& out) { return codec::assign(decode_outgoing(v), out); }

// The bytes must hold one whole value, parsed under the kFileParse depth limit before the record
// is decoded.
json::Result<InboxEntry> parse_inbox_entry(std::string_view bytes) {
  return parse_whole<InboxEntry>(bytes, decode_inbox_entry);
}

json::Result<OutgoingMessage> parse_outgoing(std::string_view bytes) {
  return parse_whole<OutgoingMessage>(bytes, decode_outgoing);
}

void encode_inbox_entry(const InboxEntry& e, std::string& out) { codec::write_record(out, e); }

void encode_outgoing(const OutgoingMessage& m, std::string& out) { codec::write_record(out, m); }

}  // namespace bridge::records
