/*
 * Tests the JSON form of usage records: UsageWindow, UsageQuota, UsageSession and ToolUsage, plus
 * parse_tool_usages for a whole list. The write and read helpers wrap encode, and json::parse
 * followed by decode, so each case is a single string. The tests check the exact written text, a
 * round trip, which texts decoding accepts, and how many records a list yields.
 */
#include "bridge/records/usage_records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace bridge::records {
namespace {

// Encodes into an empty string, so the result is exactly one value's text.
template <class T>
std::string write(const T& value) {
  std::string out;
  encode(out, value);
  return out;
}

// Parses, then decodes into a value-initialised T, returning the first error from either step. A
// parse failure never reaches decode.
template <class T>
json::Result<T> read(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::unexpected(v.error());
  T out{};
  if (auto r = decode(*v, out); !r) return std::unexpected(r.error());
  return out;
}

// Written text lists every member in a fixed order and writes null for an empty optional. Tools
// are spelled as names like "Codex", while other enum values are snake case like "needs_person".
TEST(UsageRecords, WritesEveryKeyWithNullForAbsent) {
  struct Case {
    std::string written;
    std::string_view expected;
  };
  // full fills nearly every member. A quote inside a title checks escaping, and a second session
  // with every optional empty checks the nulls.
  ToolUsage full{Tool::Codex,
                 UsageQuota{UsageWindow{12.5, 300, 1000}, std::nullopt, 5, UsageSource::CheckedOnRealComputer},
                 WhyMissing::TimedOut,
                 {UsageSession{"fix \"it\"", UsageState::NeedsPerson, 1, 2, 3, UsageSource::Documented},
                  UsageSession{"t", std::nullopt, std::nullopt, std::nullopt, std::nullopt, UsageSource::Unknown}}};
  // NaN and infinity both become null, since JSON has no number for them. 50 is written as 50.0,
  // so a double keeps its decimal point.
  const Case cases[] = {
      {write(UsageWindow{50, std::nullopt, std::nullopt}),
       R"({"used_percent":50.0,"window_minutes":null,"resets_at_ms":null})"},
      {write(UsageWindow{std::numeric_limits<double>::quiet_NaN(), 1, 2}),
       R"({"used_percent":null,"window_minutes":1,"resets_at_ms":2})"},
      {write(UsageWindow{std::numeric_limits<double>::infinity(), 1, 2}),
       R"({"used_percent":null,"window_minutes":1,"resets_at_ms":2})"},
      {write(ToolUsage{Tool::Claude, std::nullopt, std::nullopt, {}}),
       R"({"tool":"Claude","quota":null,"why_missing":null,"sessions":[]})"},
      {write(full),
       R"({"tool":"Codex","quota":{"primary":{"used_percent":12.5,"window_minutes":300,"resets_at_ms":1000},)"
       R"("secondary":null,"as_of_ms":5,"source":"checked_on_real_computer"},"why_missing":"timed_out",)"
       R"("sessions":[{"title":"fix \"it\"","state":"needs_person","last_activity_ms":1,"session_tokens":2,)"
       R"("latest_request_tokens":3,"source":"documented"},{"title":"t","state":null,"last_activity_ms":null,)"
       R"("session_tokens":null,"latest_request_tokens":null,"source":"unknown"}]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.written, c.expected);

  // full holds only finite numbers, so its text reads back equal. A null used_percent would not
  // read back, as Reading shows.
  auto back = read<ToolUsage>(write(full));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, full);
}

// Only acceptance is checked. Objects take keys in any order and ignore unknown ones. Arrays are
// positional and must hold every member, so a quota array needs four entries, as in the accepted
// case with three nulls and a source.
TEST(UsageRecords, Reading) {
  struct Case {
    std::string_view text;
    bool accepted;
  };
  // Required: tool and sessions, a session's title and source, a quota's source, and a window's
  // used_percent as a number, not null.
  const Case cases[] = {
      {R"({"sessions":[],"tool":"Claude"})", true},
      {R"({"tool":"Claude","quota":null,"why_missing":null,"sessions":[],"other":{"x":[]}})", true},
      {R"({"tool":"Claude","why_missing":"format_changed","sessions":[{"source":"undocumented","title":"x","z":1}]})",
       true},
      {R"({"tool":"Claude","quota":{"source":"documented","primary":{"used_percent":1}},"sessions":[]})", true},
      // The array form holds every member, null where absent.
      {R"(["Claude",null,null,[]])", true},
      {R"(["Claude",null,[]])", false},
      {R"(["Claude",["documented"],null,[]])", false},
      {R"(["Claude",[null,null,null,"documented"],null,[["t",null,null,null,null,"unknown"]]])", true},
      // Required keys.
      {R"({"sessions":[]})", false},
      {R"({"tool":"Claude"})", false},
      {R"({"tool":"Claude","quota":{"primary":null},"sessions":[]})", false},
      {R"({"tool":"Claude","sessions":[{"source":"unknown"}]})", false},
      {R"({"tool":"Claude","sessions":[{"title":"t"}]})", false},
      {R"({"tool":"Claude","quota":{"source":"documented","primary":{}},"sessions":[]})", false},
      {R"({"tool":"Claude","quota":{"source":"documented","primary":{"used_percent":null}},"sessions":[]})", false},
      // Values outside their lists, or in another letter case.
      {R"({"tool":"Claude","why_missing":"Timed_out","sessions":[]})", false},
      {R"({"tool":"Claude","why_missing":{"timed_out":null},"sessions":[]})", false},
      {R"({"tool":"Claude","sessions":[{"title":"t","state":"busy","source":"unknown"}]})", false},
      {R"({"tool":"Claude","quota":{"source":"Documented"},"sessions":[]})", false},
      {R"({"tool":"claude","sessions":[]})", false},
      // Integers only where integers belong.
      {R"({"tool":"Claude","sessions":[{"title":"t","session_tokens":-1,"source":"unknown"}]})", false},
      {R"({"tool":"Claude","sessions":[{"title":"t","session_tokens":1.5,"source":"unknown"}]})", false},
      {R"({"tool":"Claude","sessions":null})", false},
      {R"({"tool":"Claude","tool":"Codex","sessions":[]})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto t = read<ToolUsage>(c.text);
    // The decode error message is streamed only on failure, so a text that is wrongly refused
    // shows why.
    EXPECT_EQ(t.has_value(), c.accepted) << (t ? "" : t.error().message);
  }
  // A window alone needs only used_percent. The integer 50 reads as the double 50.0, and the other
  // members stay empty.
  auto window = read<UsageWindow>(R"({"used_percent":50})");
  ASSERT_TRUE(window);
  EXPECT_EQ(*window, (UsageWindow{50.0, std::nullopt, std::nullopt}));
}

// The text must be a single JSON array of ToolUsage objects, with whitespace allowed around it and
// nothing else after it. A quoted string holding an array is refused, and one bad element refuses
// the whole list.
TEST(UsageRecords, ParseToolUsages) {
  struct Case {
    std::string_view text;
    std::optional<std::size_t> count;
  };
  const Case cases[] = {
      {"[]", 0},
      {" \n[]\t\r ", 0},
      {R"([{"tool":"Claude","sessions":[]},{"tool":"Cursor","why_missing":"unreadable","sessions":[]}])", 2},
      {"[] x", std::nullopt},
      {"[],", std::nullopt},
      {"{}", std::nullopt},
      {"", std::nullopt},
      // The text inside the link helper's string, not the string itself.
      {R"("[]")", std::nullopt},
      {R"([{"tool":"Claude","sessions":[]},{"tool":"Cursor","why_missing":"Unreadable","sessions":[]}])",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto list = parse_tool_usages(c.text);
    // ASSERT stops on a mismatch, so *c.count is read only when a count was expected.
    ASSERT_EQ(list.has_value(), c.count.has_value()) << (list ? "" : list.error().message);
    if (list) {
      EXPECT_EQ(list->size(), *c.count);
    }
  }
}

}  // namespace
}  // namespace bridge::records
