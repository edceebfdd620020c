#include "bridge/records/sessions.h"

#include "bridge/records/record_reading.h"

namespace bridge::records {

using json::ArrayForm;
using json::Record;

// ---------------------------------------------------------------------------
// Session

void encode_session(const Session& s, std::string& out) {
  json::ObjectWriter w(out);
  w.field("name", s.name);
  write_tool_field(w, "tool", s.tool);
  w.field("auto", s.auto_delivery);
  w.field("last_seen_ms", s.last_seen_ms);
  w.close();
}

json::Result<Session> decode_session(const json::Value& v) {
  Session s;
  Record r(v, "Session", ArrayForm::Allow);
  r.req("name", s.name).req("tool", s.tool).req("auto", s.auto_delivery).req("last_seen_ms", s.last_seen_ms);
  return finish(r, std::move(s));
}

// ---------------------------------------------------------------------------
// KnownComputer

void encode_known_computer(const KnownComputer& c, std::string& out) {
  json::ObjectWriter w(out);
  write_serial_field(w, "serial", c.serial);
  write_wire_sessions_field(w, "sessions", c.sessions);
  w.close();
}

json::Result<KnownComputer> decode_known_computer(const json::Value& v) {
  KnownComputer c;
  Record r(v, "KnownComputer", ArrayForm::Allow);
  r.req("serial", c.serial, identity::decode_serial);
  r.req("sessions", c.sessions, [](const json::Value& list, std::vector<WireSession>& out) -> json::Status {
    auto read = wire::read_wire_sessions(list);
    if (!read) return std::unexpected(read.error());
    out = std::move(*read);
    return {};
  });
  return finish(r, std::move(c));
}

void write_wire_sessions_field(json::ObjectWriter& w, std::string_view name, const std::vector<WireSession>& list) {
  json::encode(w.key(name), list);
}

// ---------------------------------------------------------------------------
// Track, Direction, the guard map

std::string_view direction_name(Direction d) { return kDirectionNames[static_cast<std::size_t>(d)]; }

json::Result<Direction> decode_direction(const json::Value& v) {
  auto index = json::read_unit_variant(v, kDirectionNames, "Direction");
  if (!index) return std::unexpected(index.error());
  return static_cast<Direction>(*index);
}

void encode(std::string& out, Direction d) { json::write_string(out, direction_name(d)); }

void encode(std::string& out, const Track& t) {
  json::ObjectWriter w(out);
  w.field("rounds", t.rounds);
  w.field("last", t.last);
  w.field("last_at_ms", t.last_at_ms);
  w.field("stopped", t.stopped);
  w.close();
}

json::Result<Track> decode_track(const json::Value& v) {
  Track t;
  Record r(v, "Track", ArrayForm::Allow);
  r.req("rounds", t.rounds);
  nullable_member(r, "last", t.last);
  r.req("last_at_ms", t.last_at_ms).req("stopped", t.stopped);
  return finish(r, std::move(t));
}

void write_guard_field(json::ObjectWriter& w, const Guard& guard) {
  std::string& out = w.key("guard");
  out.push_back('{');
  bool first = true;
  for (const auto& [name, track] : guard) {
    if (!first) out.push_back(',');
    first = false;
    json::write_string(out, name);
    out.push_back(':');
    encode(out, track);
  }
  out.push_back('}');
}

// ---------------------------------------------------------------------------
// Hooks

json::Status decode(const json::Value& v, Session& out) { return assign(decode_session(v), out); }
json::Status decode(const json::Value& v, WireSession& out) { return assign(wire::read_wire_session(v), out); }
json::Status decode(const json::Value& v, KnownComputer& out) { return assign(decode_known_computer(v), out); }
json::Status decode(const json::Value& v, Track& out) { return assign(decode_track(v), out); }
json::Status decode(const json::Value& v, Direction& out) { return assign(decode_direction(v), out); }
void encode(std::string& out, const WireSession& s) { wire::write_wire_session(s, out); }

}  // namespace bridge::records

namespace bridge::wire {

void write_wire_session(const records::WireSession& s, std::string& out) {
  json::ObjectWriter w(out);
  w.field("name", s.name);
  records::write_tool_field(w, "tool", s.tool);
  w.field("online", s.online);
  if (s.long_offline) w.field("long_offline", true);
  w.close();
}

json::Result<records::WireSession> read_wire_session(const json::Value& v, bool tool_index) {
  records::WireSession s;
  json::Record r(v, "WireSession", json::ArrayForm::Allow);
  r.req("name", s.name);
  r.req("tool", s.tool, [tool_index](const json::Value& t, records::Tool& out) -> json::Status {
    auto read = records::read_tool(t, tool_index);
    if (!read) return std::unexpected(read.error());
    out = *read;
    return {};
  });
  r.req("online", s.online).opt("long_offline", s.long_offline, false);
  return records::finish(r, std::move(s));
}

json::Result<std::vector<records::WireSession>> read_wire_sessions(const json::Value& v, bool tool_index) {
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
