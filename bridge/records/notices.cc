#include "bridge/records/notices.h"

#include <type_traits>

#include "bridge/records/record_reading.h"

namespace bridge::records {

namespace {

// The members of each variant, after "kind", in declared order.
void write_members(json::ObjectWriter& w, const NoticeKind::Dropped& k) {
  w.field("to", k.to);
  write_drop_reason_field(w, "reason", k.reason);
}
void write_members(json::ObjectWriter& w, const NoticeKind::LoopStopped& k) {
  w.field("with", k.with);
  w.field("rounds", k.rounds);
}
void write_members(json::ObjectWriter& w, const NoticeKind::Damaged& k) { w.field("count", k.count); }
void write_members(json::ObjectWriter& w, const NoticeKind::AskingAgain& k) {
  w.field("messages", k.messages);
  w.field("automatic", k.automatic);
}
void write_members(json::ObjectWriter& w, const NoticeKind::NotByHand& k) { w.field("session", k.session); }
void write_members(json::ObjectWriter& w, const NoticeKind::PairedThroughController& k) {
  w.field("computer", k.computer);
  write_serial_field(w, "serial", k.serial);
}
void write_members(json::ObjectWriter&, const NoticeKind::ApprovalWindowFailed&) {}

void read_members(json::Record& r, NoticeKind::Dropped& k) { r.req("to", k.to).req("reason", k.reason); }
void read_members(json::Record& r, NoticeKind::LoopStopped& k) { r.req("with", k.with).req("rounds", k.rounds); }
void read_members(json::Record& r, NoticeKind::Damaged& k) { r.req("count", k.count); }
void read_members(json::Record& r, NoticeKind::AskingAgain& k) {
  r.req("messages", k.messages).req("automatic", k.automatic);
}
void read_members(json::Record& r, NoticeKind::NotByHand& k) { r.req("session", k.session); }
void read_members(json::Record& r, NoticeKind::PairedThroughController& k) {
  r.req("computer", k.computer).req("serial", k.serial);
}
void read_members(json::Record&, NoticeKind::ApprovalWindowFailed&) {}

// Reads the variant at `index` of the kind's variant list from `v`.
template <std::size_t I = 0>
json::Result<NoticeKind> read_variant(const json::Value& v, std::size_t index) {
  if constexpr (I < std::variant_size_v<NoticeKind::Variant>) {
    if (index != I) return read_variant<I + 1>(v, index);
    std::variant_alternative_t<I, NoticeKind::Variant> k{};
    json::Record r(v, "NoticeKind");
    read_members(r, k);
    if (auto done = r.finish(); !done) return std::unexpected(done.error());
    return NoticeKind(std::move(k));
  } else {
    return json::fail("unknown variant index of NoticeKind");
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// DropReason

std::string_view drop_reason_name(DropReason r) { return kDropReasonNames[static_cast<std::size_t>(r)]; }

void encode_drop_reason(DropReason r, std::string& out) { json::write_string(out, drop_reason_name(r)); }

void write_drop_reason_field(json::ObjectWriter& w, std::string_view name, DropReason r) {
  encode_drop_reason(r, w.key(name));
}

json::Result<DropReason> decode_drop_reason(const json::Value& v) {
  auto index = read_name_only(v, kDropReasonNames, "DropReason");
  if (!index) return std::unexpected(index.error());
  return static_cast<DropReason>(*index);
}

// ---------------------------------------------------------------------------
// NoticeKind

std::string_view NoticeKind::name() const { return kNoticeKindNames[value.index()]; }

void encode_notice_kind(const NoticeKind& k, std::string& out) {
  json::ObjectWriter w(out);
  w.field("kind", k.name());
  std::visit([&](const auto& variant) { write_members(w, variant); }, k.value);
  w.close();
}

void write_notice_kind_field(json::ObjectWriter& w, std::string_view name, const NoticeKind& k) {
  encode_notice_kind(k, w.key(name));
}

json::Result<NoticeKind> decode_notice_kind(const json::Value& v) {
  auto tag = json::read_tag(v, "kind");
  if (!tag) return std::unexpected(tag.error());
  for (std::size_t i = 0; i < std::size(kNoticeKindNames); ++i) {
    if (*tag == kNoticeKindNames[i]) return read_variant(v, i);
  }
  return json::fail("unknown variant `" + std::string(*tag) + "` of NoticeKind");
}

// ---------------------------------------------------------------------------
// Notice

void encode_notice(const Notice& n, std::string& out) {
  json::ObjectWriter w(out);
  w.field("at_ms", n.at_ms);
  w.field("session", n.session);
  w.field("message_id", n.message_id);
  write_notice_kind_field(w, "what", n.what);
  w.field("read", n.read);
  w.close();
}

json::Result<Notice> decode_notice(const json::Value& v) {
  Notice n;
  json::Record r(v, "Notice");
  r.req("at_ms", n.at_ms)
      .opt("session", n.session, std::optional<std::string>{})
      .opt("message_id", n.message_id, std::optional<std::string>{})
      .req("what", n.what)
      .req("read", n.read);
  return finish(r, std::move(n));
}

json::Result<std::vector<Notice>> decode_notice_list(const json::Value& v) {
  std::vector<Notice> list;
  if (auto r = json::decode(v, list); !r) return std::unexpected(r.error());
  return list;
}

json::Status decode(const json::Value& v, Notice& out) { return assign(decode_notice(v), out); }
json::Status decode(const json::Value& v, NoticeKind& out) { return assign(decode_notice_kind(v), out); }
json::Status decode(const json::Value& v, DropReason& out) { return assign(decode_drop_reason(v), out); }

}  // namespace bridge::records
