/*
 * Supplies the JSON mapping for notices. Member tables tell the shared codec which members each
 * NoticeKind variant and the Notice record carry, and the functions below route encoding and
 * decoding through that codec. A Notice is one record whose "what" member holds the tagged kind
 * object, so reading a notice passes through the NoticeKind hook, which reads a DropReason through
 * its own hook. kNoticeKindNames is indexed by variant index and kDropReasonNames by enum value,
 * so both must follow declaration order.
 */
#include "bridge/records/notices.h"

#include "bridge/util/codec.h"

namespace bridge::codec {

using K = records::NoticeKind;
using records::Notice;

// Each variant's table names only its data members; the "kind" tag is handled by the tagged writer
// and reader, not here. ApprovalWindowFailed has no data members and no table here.
template <>
struct Fields<K::Dropped> {
  static constexpr auto list = std::tuple{Req{"to", &K::Dropped::to}, Req{"reason", &K::Dropped::reason}};
};
template <>
struct Fields<K::LoopStopped> {
  static constexpr auto list = std::tuple{Req{"with", &K::LoopStopped::with}, Req{"rounds", &K::LoopStopped::rounds}};
};
template <>
struct Fields<K::Damaged> {
  static constexpr auto list = std::tuple{Req{"count", &K::Damaged::count}};
};
template <>
struct Fields<K::AskingAgain> {
  static constexpr auto list =
      std::tuple{Req{"messages", &K::AskingAgain::messages}, Req{"automatic", &K::AskingAgain::automatic}};
};
template <>
struct Fields<K::NotByHand> {
  static constexpr auto list = std::tuple{Req{"session", &K::NotByHand::session}};
};
template <>
struct Fields<K::PairedThroughController> {
  static constexpr auto list = std::tuple{Req{"computer", &K::PairedThroughController::computer},
                                          Req{"serial", &K::PairedThroughController::serial}};
};

// session and message_id, the two std::optional members, use Opt; the other members use Req.
template <>
struct Fields<Notice> {
  static constexpr auto list = std::tuple{Req{"at_ms", &Notice::at_ms}, Opt{"session", &Notice::session},
                                          Opt{"message_id", &Notice::message_id}, Req{"what", &Notice::what},
                                          Req{"read", &Notice::read}};
};

}  // namespace bridge::codec

namespace bridge::records {

// ---------------------------------------------------------------------------
// DropReason

std::string_view drop_reason_name(DropReason r) { return codec::enum_name(kDropReasonNames, r); }

// The enum's value indexes the name table, e.g. InboxFull (value 3) is written as "inbox_full".
void encode_drop_reason(DropReason r, std::string& out) { json::write_string(out, drop_reason_name(r)); }

void write_drop_reason_field(json::ObjectWriter& w, std::string_view name, DropReason r) {
  // w.key(name) returns the output string after the member name, so the reason's string is
  // appended in place as that member's value.
  encode_drop_reason(r, w.key(name));
}

// Goes through the decode hook below, so the accepted forms are defined in one place; r is
// returned only when that read succeeded.
json::Result<DropReason> decode_drop_reason(const json::Value& v) {
  DropReason r{};
  if (auto read = decode(v, r); !read) return std::unexpected(read.error());
  return r;
}

// ---------------------------------------------------------------------------
// NoticeKind

std::string_view NoticeKind::name() const { return kNoticeKindNames[value.index()]; }

void encode_notice_kind(const NoticeKind& k, std::string& out) {
  // The variant index picks the tag, e.g. a LoopStopped value (index 1) is written with
  // "kind":"loop_stopped" and then its with and rounds members.
  codec::write_tagged(out, "kind", kNoticeKindNames, k.value);
}

void write_notice_kind_field(json::ObjectWriter& w, std::string_view name, const NoticeKind& k) {
  encode_notice_kind(k, w.key(name));
}

json::Result<NoticeKind> decode_notice_kind(const json::Value& v) {
  // The "kind" value is matched against kNoticeKindNames to choose the variant, and that variant's
  // Fields table reads the remaining members.
  return codec::read_tagged<NoticeKind>(v, {.tag = "kind", .what = "NoticeKind"}, kNoticeKindNames);
}

// ---------------------------------------------------------------------------
// Notice

void encode_notice(const Notice& n, std::string& out) { codec::write_record(out, n); }

// Unlike the message and session records, no ArrayForm::Allow is passed, so a notice is read
// through Fields<Notice> with the codec's default form.
json::Result<Notice> decode_notice(const json::Value& v) { return codec::read_members<Notice>(v, "Notice"); }

json::Result<std::vector<Notice>> decode_notice_list(const json::Value& v) {
  std::vector<Notice> list;
  // The generic json::decode reads each element through the Notice hook below; the list is
  // returned only when the whole read succeeded.
  if (auto r = json::decode(v, list); !r) return std::unexpected(r.error());
  return list;
}

// These hooks adapt the Result-returning readers to the out-parameter form the generic readers
// call, with codec::assign moving the result into out.
json::Status decode(const json::Value& v, Notice& out) { return codec::assign(decode_notice(v), out); }
json::Status decode(const json::Value& v, NoticeKind& out) { return codec::assign(decode_notice_kind(v), out); }
json::Status decode(const json::Value& v, DropReason& out) {
  // No EnumForm is passed here, unlike the Tool and Direction readers, so DropReason uses the
  // codec's default enum form.
  return codec::decode_enum(v, kDropReasonNames, "DropReason", out);
}

}  // namespace bridge::records
