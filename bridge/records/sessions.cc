/*
 * Connects the session records, the loop guard's tracks and the guard map to the shared codec.
 * Member tables fix the members of Session, WireSession, KnownComputer and Track, while the guard
 * map is written and read by hand as an object keyed by session name. WireSession rows have two
 * readers chosen by tool_index: the default table takes the tool by name only, and the sessions
 * frame swaps in a table whose tool reader also accepts an index. read_wire_sessions applies the
 * row reader to each array element and fails as a whole on the first bad row.
 */
#include "bridge/records/sessions.h"

#include "bridge/util/codec.h"

namespace bridge::codec {

using records::KnownComputer;
using records::Session;
using records::Track;
using records::WireSession;

// connection is left out, so a decoded Session keeps the empty optional from its default.
template <>
struct Fields<Session> {
  // The connection lives only in memory: it is not a member.
  static constexpr auto list = std::tuple{Req{"name", &Session::name}, Req{"tool", &Session::tool},
                                          Req{"auto", &Session::auto_delivery},
                                          Req{"last_seen_ms", &Session::last_seen_ms}};
};

// The session row's members, with the reader of its tool: by name, or also
// by index inside the sessions frame.
template <json::Status (*ReadTool)(const json::Value&, records::Tool&)>
struct WireSessionFields {
  // Templating on the tool reader lets one member list serve both row readers; only the tool
  // member's reader changes. long_offline uses Sparse, unlike the other three members.
  static constexpr auto list =
      std::tuple{Req{"name", &WireSession::name}, With{"tool", &WireSession::tool, ReadTool},
                 Req{"online", &WireSession::online}, Sparse{"long_offline", &WireSession::long_offline}};
};
// The table the generic hooks and writers use; it reads the tool by name only.
template <>
struct Fields<WireSession> : WireSessionFields<&records::decode_tool> {};

template <>
struct Fields<KnownComputer> {
  static constexpr auto list =
      std::tuple{Req{"serial", &KnownComputer::serial}, Req{"sessions", &KnownComputer::sessions}};
};

template <>
struct Fields<Track> {
  // last is Nullable, so a track whose direction is none carries null there; the other three
  // members are required.
  static constexpr auto list = std::tuple{Req{"rounds", &Track::rounds}, Nullable{"last", &Track::last},
                                          Req{"last_at_ms", &Track::last_at_ms}, Req{"stopped", &Track::stopped}};
};

}  // namespace bridge::codec

namespace bridge::records {

using json::ArrayForm;

// ---------------------------------------------------------------------------
// Session, KnownComputer

void encode_session(const Session& s, std::string& out) { codec::write_record(out, s); }

json::Result<Session> decode_session(const json::Value& v) {
  return codec::read_members<Session>(v, "Session", ArrayForm::Allow);
}

void encode_known_computer(const KnownComputer& c, std::string& out) { codec::write_record(out, c); }

json::Result<KnownComputer> decode_known_computer(const json::Value& v) {
  return codec::read_members<KnownComputer>(v, "KnownComputer", ArrayForm::Allow);
}

void write_wire_sessions_field(json::ObjectWriter& w, std::string_view name, const std::vector<WireSession>& list) {
  w.field(name, list);
}

// ---------------------------------------------------------------------------
// Track, Direction, the guard map

std::string_view direction_name(Direction d) { return codec::enum_name(kDirectionNames, d); }

// Goes through the Direction hook below, which accepts "sent" and {"sent":null} alike; d is
// returned only on success.
json::Result<Direction> decode_direction(const json::Value& v) {
  Direction d{};
  if (auto read = decode(v, d); !read) return std::unexpected(read.error());
  return d;
}

void encode(std::string& out, Direction d) { json::write_string(out, direction_name(d)); }

void encode(std::string& out, const Track& t) { codec::write_record(out, t); }

json::Result<Track> decode_track(const json::Value& v) {
  return codec::read_members<Track>(v, "Track", ArrayForm::Allow);
}

// std::map iterates in ascending key order, so the object is always written sorted; e.g. tracks
// for "b" and "a" come out as {"a":...,"b":...}.
void encode(std::string& out, const Guard& guard) {
  json::ObjectWriter w(out);
  for (const auto& [name, track] : guard) w.field(name, track);
  w.close();
}

// Builds into a local map and assigns out only after every track has read, so a failed read leaves
// out unchanged. insert_or_assign makes a name that appears twice in the object keep its later
// track; e.g. {"x":t1,"x":t2} gives x mapped to t2.
json::Status decode(const json::Value& v, Guard& out) {
  if (!v.is_object()) return json::fail("invalid type: " + std::string(json::describe(v)) + ", expected a map");
  Guard guard;
  for (const json::Member& m : v.members) {
    auto track = decode_track(m.value);
    if (!track) return std::unexpected(track.error());
    guard.insert_or_assign(m.name, std::move(*track));
  }
  out = std::move(guard);
  return {};
}

// ---------------------------------------------------------------------------
// Hooks

json::Status decode(const json::Value& v, Session& out) { return codec::assign(decode_session(v), out); }
// Calls the row reader with tool_index false, so stored rows take the tool by name only.
json::Status decode(const json::Value& v, WireSession& out) { return codec::assign(wire::read_wire_session(v), out); }
json::Status decode(const json::Value& v, KnownComputer& out) { return codec::assign(decode_known_computer(v), out); }
json::Status decode(const json::Value& v, Track& out) { return codec::assign(decode_track(v), out); }
json::Status decode(const json::Value& v, Direction& out) {
  return codec::decode_enum(v, kDirectionNames, "Direction", out, codec::EnumForm::NameOrUnit);
}
void encode(std::string& out, const WireSession& s) { wire::write_wire_session(s, out); }

}  // namespace bridge::records

namespace bridge::wire {

void write_wire_session(const records::WireSession& s, std::string& out) { codec::write_record(out, s); }

json::Result<records::WireSession> read_wire_session(const json::Value& v, bool tool_index) {
  constexpr auto arrays = json::ArrayForm::Allow;
  // With tool_index the tool member is read by decode_tool_or_index, so a tool of 1 reads as
  // Codex; otherwise Fields<WireSession> and decode_tool apply.
  if (tool_index) {
    return codec::read_record_as<records::WireSession>(
        v, "WireSession", arrays, codec::WireSessionFields<&records::decode_tool_or_index>::list);
  }
  return codec::read_members<records::WireSession>(v, "WireSession", arrays);
}

json::Result<std::vector<records::WireSession>> read_wire_sessions(const json::Value& v, bool tool_index) {
  // Room is reserved for every item; on the first bad row the partly filled list is dropped and
  // only that row's error is returned.
  if (!v.is_array()) return json::fail("invalid type: " + std::string(json::describe(v)) + ", expected a list");
  std::vector<records::WireSession> list;
  list.reserve(v.items.size());
  for (const json::Value& item : v.items) {
    auto row = read_wire_session(item, tool_index);
    if (!row) return std::unexpected(row.error());
    list.push_back(std::move(*row));
  }
  return list;
}

}  // namespace bridge::wire
