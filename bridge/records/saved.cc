/*
 * Defines how Saved, the content of state.json, is written and read through the shared codec. The
 * four member descriptors are declared once and used both by the named writers and by the
 * Fields<Saved> table, so each member's name lives in one place. Only the guard member has its own
 * reader, decode_guard, beside its writer. parse_saved parses the bytes and then decodes, giving
 * the JSON reader's error on either failure.
 */
#include "bridge/records/saved.h"

#include "bridge/util/codec.h"

namespace bridge::records {

namespace {

// Every member may be missing (empty); a member that is present must hold its
// type: null is no list.
constexpr codec::Opt kSessionsMember{"sessions", &Saved::sessions};
constexpr codec::Opt kComputersMember{"computers", &Saved::computers};
constexpr codec::Opt kGuardMember{"guard", &Saved::guard};
constexpr codec::Opt kNoticesMember{"notices", &Saved::notices};

}  // namespace

void write_sessions_field(json::ObjectWriter& w, const std::vector<Session>& sessions) {
  w.field(kSessionsMember.name, sessions);
}

void write_computers_field(json::ObjectWriter& w, const std::vector<KnownComputer>& computers) {
  w.field(kComputersMember.name, computers);
}

void write_guard_field(json::ObjectWriter& w, const Guard& guard) { w.field(kGuardMember.name, guard); }

void write_notices_field(json::ObjectWriter& w, const std::vector<Notice>& notices) {
  w.field(kNoticesMember.name, notices);
}

// A missing guard yields Guard{}, an empty map; a present one goes through the Guard decode hook,
// where a name repeated in the object keeps its last track.
void decode_guard(json::Record& r, Guard& guard) { r.opt(kGuardMember.name, guard, Guard{}); }

}  // namespace bridge::records

namespace bridge::codec {

using records::Saved;

// The members in written order, each through its named writer.
template <>
struct Fields<Saved> {
  // Tuple order is the written order sessions, computers, guard, notices, and the order the array
  // form's elements are read in.
  static constexpr auto list =
      std::tuple{Named{records::kSessionsMember, &records::write_sessions_field},
                 Named{records::kComputersMember, &records::write_computers_field},
                 Named{records::kGuardMember, &records::write_guard_field, &records::decode_guard},
                 Named{records::kNoticesMember, &records::write_notices_field}};
};

}  // namespace bridge::codec

namespace bridge::records {

json::Result<Saved> decode_saved(const json::Value& v) {
  return codec::read_members<Saved>(v, "Saved", json::ArrayForm::Allow);
}

json::Result<Saved> parse_saved(std::string_view bytes) {
  // Parsed with default options, not the 128-level kFileParse limit that records.cc applies to
  // message files.
  auto v = json::parse(bytes);
  if (!v) return std::unexpected(v.error());
  return decode_saved(*v);
}

void encode_saved(const Saved& s, std::string& out) { codec::write_record(out, s); }

json::Status decode(const json::Value& v, Saved& out) { return codec::assign(decode_saved(v), out); }

}  // namespace bridge::records
