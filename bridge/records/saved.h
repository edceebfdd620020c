#pragma once
// `Saved`: the whole content of state.json, the broker's sessions, the
// session lists of the person's other computers, the loop guard's tracks and
// the notices; messages have files of their own.
//
// Written as one compact object with the members "sessions", "computers",
// "guard" and "notices", always all four, in that order. Read from an object
// (members in any order, unknown ones skipped, a missing one empty, a
// duplicate refused) or from an array of up to four member values in that
// order. In the guard map a session named twice keeps the last track.

#include <string>
#include <string_view>
#include <vector>

#include "bridge/util/json.h"
#include "bridge/records/notices.h"
#include "bridge/records/sessions.h"

namespace bridge::records {

struct Saved {
  std::vector<Session> sessions;        // ascending by name
  std::vector<KnownComputer> computers;  // ascending by serial
  Guard guard;
  std::vector<Notice> notices;  // oldest first

  bool operator==(const Saved&) const = default;
};

/// The member writers of state.json, in the order the text holds them:
/// each appends its member (name and value) to the object being written.
void write_sessions_field(json::ObjectWriter& w, const std::vector<Session>& sessions);
void write_computers_field(json::ObjectWriter& w, const std::vector<KnownComputer>& computers);
/// The guard map as one object, keys in ascending order, each value a Track.
void write_guard_field(json::ObjectWriter& w, const Guard& guard);
void write_notices_field(json::ObjectWriter& w, const std::vector<Notice>& notices);

/// Reads the member "guard" of the record being read into `guard`, each value
/// a Track; empty when the member is missing.
void decode_guard(json::Record& r, Guard& guard);

/// The Saved in the bytes of state.json: one value, then only white space.
/// Gives the JSON reader's error for anything else; nothing partial.
json::Result<Saved> parse_saved(std::string_view bytes);

/// A Saved from a parsed value (object or array form).
json::Result<Saved> decode_saved(const json::Value& v);

/// Appends the compact text of state.json.
void encode_saved(const Saved& s, std::string& out);

json::Status decode(const json::Value& v, Saved& out);
inline void encode(std::string& out, const Saved& s) { encode_saved(s, out); }

}  // namespace bridge::records
