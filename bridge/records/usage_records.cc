#include "bridge/records/usage_records.h"

#include <span>

#include "bridge/records/record_reading.h"

namespace bridge::records {

namespace {

template <class E>
json::Status read_name(const json::Value& v, std::span<const std::string_view> names, std::string_view what,
                       E& out) {
  auto index = read_name_only(v, names, what);
  if (!index) return std::unexpected(index.error());
  out = static_cast<E>(*index);
  return {};
}

}  // namespace

std::string_view usage_state_name(UsageState s) { return kUsageStateNames[static_cast<std::size_t>(s)]; }
std::string_view usage_source_name(UsageSource s) { return kUsageSourceNames[static_cast<std::size_t>(s)]; }
std::string_view why_missing_name(WhyMissing w) { return kWhyMissingNames[static_cast<std::size_t>(w)]; }

json::Status decode(const json::Value& v, UsageState& out) { return read_name(v, kUsageStateNames, "UsageState", out); }
json::Status decode(const json::Value& v, UsageSource& out) {
  return read_name(v, kUsageSourceNames, "UsageSource", out);
}
json::Status decode(const json::Value& v, WhyMissing& out) { return read_name(v, kWhyMissingNames, "WhyMissing", out); }

void encode(std::string& out, UsageState s) { json::write_string(out, usage_state_name(s)); }
void encode(std::string& out, UsageSource s) { json::write_string(out, usage_source_name(s)); }
void encode(std::string& out, WhyMissing w) { json::write_string(out, why_missing_name(w)); }

json::Status decode(const json::Value& v, UsageWindow& out) {
  json::Record r(v, "UsageWindow", json::ArrayForm::Allow);
  r.req("used_percent", out.used_percent);
  nullable_member(r, "window_minutes", out.window_minutes);
  nullable_member(r, "resets_at_ms", out.resets_at_ms);
  return r.finish();
}

json::Status decode(const json::Value& v, UsageQuota& out) {
  json::Record r(v, "UsageQuota", json::ArrayForm::Allow);
  nullable_member(r, "primary", out.primary);
  nullable_member(r, "secondary", out.secondary);
  nullable_member(r, "as_of_ms", out.as_of_ms);
  r.req("source", out.source);
  return r.finish();
}

json::Status decode(const json::Value& v, UsageSession& out) {
  json::Record r(v, "UsageSession", json::ArrayForm::Allow);
  r.req("title", out.title);
  nullable_member(r, "state", out.state);
  nullable_member(r, "last_activity_ms", out.last_activity_ms);
  nullable_member(r, "session_tokens", out.session_tokens);
  nullable_member(r, "latest_request_tokens", out.latest_request_tokens);
  r.req("source", out.source);
  return r.finish();
}

json::Status decode(const json::Value& v, ToolUsage& out) {
  json::Record r(v, "ToolUsage", json::ArrayForm::Allow);
  r.req("tool", out.tool);
  nullable_member(r, "quota", out.quota);
  nullable_member(r, "why_missing", out.why_missing);
  r.req("sessions", out.sessions);
  return r.finish();
}

void encode(std::string& out, const UsageWindow& w) {
  json::ObjectWriter o(out);
  o.field("used_percent", w.used_percent).field("window_minutes", w.window_minutes).field("resets_at_ms", w.resets_at_ms);
  o.close();
}

void encode(std::string& out, const UsageQuota& q) {
  json::ObjectWriter o(out);
  o.field("primary", q.primary).field("secondary", q.secondary).field("as_of_ms", q.as_of_ms);
  o.field("source", q.source);
  o.close();
}

void encode(std::string& out, const UsageSession& s) {
  json::ObjectWriter o(out);
  o.field("title", s.title).field("state", s.state).field("last_activity_ms", s.last_activity_ms);
  o.field("session_tokens", s.session_tokens).field("latest_request_tokens", s.latest_request_tokens);
  o.field("source", s.source);
  o.close();
}

void encode(std::string& out, const ToolUsage& t) {
  json::ObjectWriter o(out);
  write_tool_field(o, "tool", t.tool);
  o.field("quota", t.quota).field("why_missing", t.why_missing).field("sessions", t.sessions);
  o.close();
}

json::Result<std::vector<ToolUsage>> parse_tool_usages(std::string_view bytes) {
  auto v = json::parse(bytes);
  if (!v) return std::unexpected(v.error());
  std::vector<ToolUsage> list;
  if (auto read = json::decode(*v, list); !read) return std::unexpected(read.error());
  return list;
}

}  // namespace bridge::records
