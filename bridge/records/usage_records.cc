/*
 * Gives the usage records their JSON form. Each Fields list names a record's members and keys for
 * the generic member reader and record writer. The name tables map each enum to and from text.
 * ToolUsage holds an optional UsageQuota, which holds optional UsageWindows, and a list of
 * UsageSessions. Decoding or encoding a ToolUsage therefore goes through the overloads of every
 * record it contains. parse_tool_usages is the entry point for whole lists.
 */
#include "bridge/records/usage_records.h"

#include "bridge/util/codec.h"

namespace bridge::codec {

using records::ToolUsage;
using records::UsageQuota;
using records::UsageSession;
using records::UsageWindow;

template <>
struct Fields<UsageWindow> {
  // Only used_percent is required; the window length and the reset time may be absent or null.
  static constexpr auto list =
      std::tuple{Req{"used_percent", &UsageWindow::used_percent}, Nullable{"window_minutes", &UsageWindow::window_minutes},
                 Nullable{"resets_at_ms", &UsageWindow::resets_at_ms}};
};
template <>
struct Fields<UsageQuota> {
  // Both windows and the timestamp may be absent, but source is required even though the struct
  // gives it a default.
  static constexpr auto list =
      std::tuple{Nullable{"primary", &UsageQuota::primary}, Nullable{"secondary", &UsageQuota::secondary},
                 Nullable{"as_of_ms", &UsageQuota::as_of_ms}, Req{"source", &UsageQuota::source}};
};
template <>
struct Fields<UsageSession> {
  using S = UsageSession;
  // The entries follow the struct's declaration order, one per member.
  static constexpr auto list = std::tuple{
      Req{"title", &S::title},
      Nullable{"state", &S::state},
      Nullable{"last_activity_ms", &S::last_activity_ms},
      Nullable{"session_tokens", &S::session_tokens},
      Nullable{"latest_request_tokens", &S::latest_request_tokens},
      Req{"source", &S::source},
  };
};
template <>
struct Fields<ToolUsage> {
  // quota and why_missing are independent: nothing here requires exactly one of them to be
  // present.
  static constexpr auto list = std::tuple{Req{"tool", &ToolUsage::tool}, Nullable{"quota", &ToolUsage::quota},
                                          Nullable{"why_missing", &ToolUsage::why_missing},
                                          Req{"sessions", &ToolUsage::sessions}};
};

}  // namespace bridge::codec

namespace bridge::records {

using json::ArrayForm;

// Each names table lists its names in enumerator order. For example, UsageState::NeedsPerson, the
// third enumerator, pairs with "needs_person", so a new enumerator needs its name at the same
// position.
std::string_view usage_state_name(UsageState s) { return codec::enum_name(kUsageStateNames, s); }
std::string_view usage_source_name(UsageSource s) { return codec::enum_name(kUsageSourceNames, s); }
std::string_view why_missing_name(WhyMissing w) { return codec::enum_name(kWhyMissingNames, w); }

// Reading uses the same tables as writing, so any name written here reads back as the same value;
// the type name labels errors.
json::Status decode(const json::Value& v, UsageState& out) {
  return codec::decode_enum(v, kUsageStateNames, "UsageState", out);
}
json::Status decode(const json::Value& v, UsageSource& out) {
  return codec::decode_enum(v, kUsageSourceNames, "UsageSource", out);
}
json::Status decode(const json::Value& v, WhyMissing& out) {
  return codec::decode_enum(v, kWhyMissingNames, "WhyMissing", out);
}

void encode(std::string& out, UsageState s) { json::write_string(out, usage_state_name(s)); }
void encode(std::string& out, UsageSource s) { json::write_string(out, usage_source_name(s)); }
void encode(std::string& out, WhyMissing w) { json::write_string(out, why_missing_name(w)); }

// ArrayForm::Allow accepts each record either as an object or as an array of member values.
json::Status decode(const json::Value& v, UsageWindow& out) {
  return codec::decode_members(v, "UsageWindow", out, ArrayForm::Allow);
}
json::Status decode(const json::Value& v, UsageQuota& out) {
  return codec::decode_members(v, "UsageQuota", out, ArrayForm::Allow);
}
json::Status decode(const json::Value& v, UsageSession& out) {
  return codec::decode_members(v, "UsageSession", out, ArrayForm::Allow);
}
json::Status decode(const json::Value& v, ToolUsage& out) {
  return codec::decode_members(v, "ToolUsage", out, ArrayForm::Allow);
}

// Writing walks the same Fields lists that reading uses.
void encode(std::string& out, const UsageWindow& w) { codec::write_record(out, w); }
void encode(std::string& out, const UsageQuota& q) { codec::write_record(out, q); }
void encode(std::string& out, const UsageSession& s) { codec::write_record(out, s); }
void encode(std::string& out, const ToolUsage& t) { codec::write_record(out, t); }

json::Result<std::vector<ToolUsage>> parse_tool_usages(std::string_view bytes) {
  auto v = json::parse(bytes);
  // A parse failure is passed on unchanged.
  if (!v) return std::unexpected(v.error());
  std::vector<ToolUsage> list;
  // The whole vector is decoded at once, so one bad element leaves no partial list.
  if (auto read = json::decode(*v, list); !read) return std::unexpected(read.error());
  return list;
}

}  // namespace bridge::records
