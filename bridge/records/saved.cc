#include "bridge/records/saved.h"

#include "bridge/records/record_reading.h"

namespace bridge::records {

json::Result<Guard> decode_guard(const json::Value& v) {
  if (!v.is_object()) return json::fail("invalid type: " + std::string(json::describe(v)) + ", expected a map");
  Guard guard;
  for (const json::Member& m : v.members) {
    auto track = decode_track(m.value);
    if (!track) return std::unexpected(track.error());
    guard.insert_or_assign(m.name, std::move(*track));
  }
  return guard;
}

json::Result<Saved> decode_saved(const json::Value& v) {
  Saved s;
  json::Record r(v, "Saved", json::ArrayForm::Allow);
  // A member that is present must hold its type: null is no list.
  r.opt("sessions", s.sessions, {})
      .opt("computers", s.computers, {})
      .opt("guard", s.guard, {}, [](const json::Value& g, Guard& out) { return assign(decode_guard(g), out); })
      .opt("notices", s.notices, {});
  return finish(r, std::move(s));
}

json::Result<Saved> parse_saved(std::string_view bytes) {
  auto v = json::parse(bytes);
  if (!v) return std::unexpected(v.error());
  return decode_saved(*v);
}

void write_sessions_field(json::ObjectWriter& w, const std::vector<Session>& sessions) {
  w.field("sessions", sessions);
}

void write_computers_field(json::ObjectWriter& w, const std::vector<KnownComputer>& computers) {
  w.field("computers", computers);
}

void write_notices_field(json::ObjectWriter& w, const std::vector<Notice>& notices) { w.field("notices", notices); }

void encode_saved(const Saved& s, std::string& out) {
  json::ObjectWriter w(out);
  write_sessions_field(w, s.sessions);
  write_computers_field(w, s.computers);
  w.field("guard", s.guard);
  write_notices_field(w, s.notices);
  w.close();
}

json::Status decode(const json::Value& v, Saved& out) { return assign(decode_saved(v), out); }

}  // namespace bridge::records
