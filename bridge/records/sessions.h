#pragma once
// The small records a person's broker keeps besides its messages, and their
// JSON form in both directions:
//   - `Session`: an AI session registered with this broker;
//   - `KnownComputer`: another computer of the person with the sessions it
//     last announced, each a `WireSession` (also the rows of the sessions
//     frame between brokers);
//   - `Track` and `Direction`: the loop guard's entry for one local session,
//     kept in the `Guard` map by session name.
//
// Writers append compact JSON, members in declared order. Readers take the
// members in any order, skip unknown ones, refuse a member given twice, and
// also take a record as an array of its members' values in declared order.
// A reader gives the whole record or the JSON reader's error, never a part.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/records/identity.h"
#include "bridge/util/json.h"
#include "bridge/records/records.h"

namespace bridge::records {

/// One AI session registered with this broker.
struct Session {
  std::string name;
  Tool tool = Tool::Claude;
  /// Automatic delivery: messages to the session may become ready without
  /// the person's approval.
  bool auto_delivery = false;
  std::uint64_t last_seen_ms = 0;
  /// The pipe connection registered as this session; none while offline.
  /// Lives only in memory: never written, always none when read.
  std::optional<std::uint64_t> connection;

  bool operator==(const Session&) const = default;
};

/// One session as a broker announces it to the person's other computers.
struct WireSession {
  std::string name;
  Tool tool = Tool::Claude;
  bool online = false;
  /// Written only when true; false when missing on reading.
  bool long_offline = false;

  bool operator==(const WireSession&) const = default;
};

/// Another computer of the person, with the sessions it last announced, in
/// the announced order.
struct KnownComputer {
  Serial serial;
  std::vector<WireSession> sessions;

  bool operator==(const KnownComputer&) const = default;
};

enum class Direction : std::uint8_t { Sent, Received };
inline constexpr std::string_view kDirectionNames[] = {"sent", "received"};

/// The loop guard's entry for one session of this computer.
struct Track {
  std::uint32_t rounds = 0;
  /// The direction of the last message noted; none right after a (re)start.
  std::optional<Direction> last;
  std::uint64_t last_at_ms = 0;
  bool stopped = false;

  bool operator==(const Track&) const = default;
};

/// The loop guard's tracks by local session name. std::string orders its
/// keys byte by byte (as unsigned bytes), the order the map is written in.
using Guard = std::map<std::string, Track>;

/// Appends the session's object: "name", "tool", "auto", "last_seen_ms".
void encode_session(const Session& s, std::string& out);
/// A session from an object or a four-element array; `connection` is none.
json::Result<Session> decode_session(const json::Value& v);

/// Appends {"serial":...,"sessions":[...]}.
void encode_known_computer(const KnownComputer& c, std::string& out);
/// A known computer from an object or a two-element array.
json::Result<KnownComputer> decode_known_computer(const json::Value& v);

/// Appends the member `name` whose value is the array of `list`, in order.
void write_wire_sessions_field(json::ObjectWriter& w, std::string_view name, const std::vector<WireSession>& list);


/// A track from an object or a four-element array ("last" may be null).
json::Result<Track> decode_track(const json::Value& v);

/// A direction from "sent"/"received" or {"sent":null}/{"received":null}.
json::Result<Direction> decode_direction(const json::Value& v);
std::string_view direction_name(Direction d);

// Hooks for the generic JSON readers and writers (lists, optional members).
json::Status decode(const json::Value& v, Session& out);
json::Status decode(const json::Value& v, WireSession& out);
json::Status decode(const json::Value& v, KnownComputer& out);
json::Status decode(const json::Value& v, Track& out);
json::Status decode(const json::Value& v, Direction& out);
inline void encode(std::string& out, const Session& s) { encode_session(s, out); }
void encode(std::string& out, const WireSession& s);
inline void encode(std::string& out, const KnownComputer& c) { encode_known_computer(c, out); }
void encode(std::string& out, const Track& t);
void encode(std::string& out, Direction d);
/// The guard map as one object, keys in byte order; read back from an object
/// in which a name given twice keeps the last track.
void encode(std::string& out, const Guard& guard);
json::Status decode(const json::Value& v, Guard& out);

}  // namespace bridge::records

namespace bridge::wire {

/// Appends the session's object: "name", "tool", "online", and
/// "long_offline":true only when it is set.
void write_wire_session(const records::WireSession& s, std::string& out);

/// A session row from an object or an array of three or four elements (a
/// missing fourth reads as false). `tool_index` also takes the tool as its
/// index 0 to 3, which only the sessions frame (read by its tag first) allows.
json::Result<records::WireSession> read_wire_session(const json::Value& v, bool tool_index = false);

/// A JSON array of session rows, in array order; one bad row fails the list.
json::Result<std::vector<records::WireSession>> read_wire_sessions(const json::Value& v, bool tool_index = false);

}  // namespace bridge::wire
