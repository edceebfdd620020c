/*
 * Tests the JSON codec for inbox entries, outgoing messages and tool names. One fully filled
 * sample entry and its hand-written exact text anchor the entry tests, and with_member derives
 * variants by replacing or removing a single member, so each case isolates one rule. Readers
 * accept members in any order with whitespace, skip unknown members, also take {"Name":null}
 * objects for enum values, and accept a positional array form. Writers always emit one fixed
 * member order and canonical serials.
 */
#include "bridge/records/records.h"

#include <gtest/gtest.h>

namespace bridge::records {
namespace {

// Already canonical, since the encoded text repeats it unchanged.
constexpr std::string_view kSerial = "000G40R40M30E209185G";

// Every field is set except the four flags held, over_internet, paired_through_controller and
// paired_over_internet, which kEntryJson shows as false.
InboxEntry sample_entry() {
  InboxEntry e;
  e.id = "0123456789abcdef0123456789abcdef";
  e.seq = 7;
  e.session = "reviewer";
  e.from_session = "builder";
  e.from_tool = Tool::Codex;
  e.from_computer = "desk";
  // Dereferenced unchecked; kSerial must parse.
  e.from_serial = *identity::parse_serial(kSerial);
  e.here = true;
  e.sent_at_ms = 1000;
  e.received_at_ms = 1001;
  e.changed_at_ms = 1002;
  e.state = MessageState::Ready;
  e.approved = true;
  e.body = "hello";
  return e;
}

std::string encoded(const InboxEntry& e) {
  std::string out;
  encode_inbox_entry(e, out);
  return out;
}

// The entry above, written by hand: the exact file form.
const std::string kEntryJson =
    R"({"id":"0123456789abcdef0123456789abcdef","seq":7,"session":"reviewer","from_session":"builder",)"
    R"("from_tool":"Codex","from_computer":"desk","from_serial":"000G40R40M30E209185G","here":true,)"
    R"("sent_at_ms":1000,"received_at_ms":1001,"changed_at_ms":1002,"state":"ready","approved":true,)"
    R"("held":false,"over_internet":false,"paired_through_controller":false,"paired_over_internet":false,)"
    R"("body":"hello"})";

// kEntryJson with one member's value replaced (or the member removed when
// `value` is empty).
std::string with_member(std::string_view name, std::string_view value) {
  // kEntryJson is rebuilt member by member, so a replaced value keeps its original position and
  // every other member is unchanged. For example, ("seq", "-1") gives the same members with seq
  // set to -1. Any non-empty `value` must be valid JSON, because its parse result is dereferenced.
  auto v = *json::parse(kEntryJson);
  json::Value out = json::Value::object();
  for (auto& m : v.members) {
    if (m.name != name) {
      out.add(m.name, m.value);
    } else if (!value.empty()) {
      out.add(m.name, *json::parse(value));
    }
  }
  return json::to_string(out);
}

TEST(InboxEntryJson, WritesExactFormAndReadsItBack) {
  EXPECT_EQ(encoded(sample_entry()), kEntryJson);
  auto back = parse_inbox_entry(kEntryJson);
  ASSERT_TRUE(back) << back.error().message;
  // Equality covers every field, so any member misread or defaulted fails here.
  EXPECT_EQ(*back, sample_entry());
}

// Uses the object forms for state and from_tool, a lower-case dashed serial, an unknown nested
// member, internal newlines and a trailing CRLF. All of these decode to the same entry.
TEST(InboxEntryJson, AnyOrderWhiteSpaceAndUnknownMembers) {
  std::string shuffled =
      "{ \"body\" : \"hello\", \"held\":false, \"approved\":true, \"state\":{\"ready\":null},\n"
      "\"changed_at_ms\":1002, \"received_at_ms\":1001, \"sent_at_ms\":1000, \"here\":true,\n"
      "\"from_serial\":\"000g-40r4-0m30-e209-185g\", \"from_computer\":\"desk\", \"from_tool\":{\"Codex\":null},\n"
      "\"from_session\":\"builder\", \"session\":\"reviewer\", \"seq\":7, \"future\":{\"x\":[1,null]},\n"
      "\"id\":\"0123456789abcdef0123456789abcdef\" }\r\n";
  auto e = parse_inbox_entry(shuffled);
  ASSERT_TRUE(e) << e.error().message;
  EXPECT_EQ(*e, sample_entry());
  EXPECT_EQ(encoded(*e), kEntryJson);  // canonical serial, table order, unknown member gone
}

// over_internet and both paired flags may be left out, but held, approved and body may not. Tool
// and state names are case-sensitive, and tools have no numeric index here. seq covers the full
// uint64 range, so 18446744073709551616 overflows. Booleans, strings and numbers never stand in
// for one another, and null is refused for a required member. A serial must have the full length.
TEST(InboxEntryJson, MemberRules) {
  struct Case {
    std::string_view name;
    std::string_view value;  // empty: member left out
    bool accepted;
  };
  const Case cases[] = {
      {"over_internet", "", true},
      {"paired_through_controller", "", true},
      {"paired_over_internet", "", true},
      {"held", "", false},
      {"approved", "", false},
      {"body", "", false},
      {"from_tool", R"("claude")", false},
      {"from_tool", "0", false},
      {"from_tool", R"({"Claude":null})", true},
      {"from_tool", R"({"Claude":null,"Codex":null})", false},
      {"state", R"("Ready")", false},
      {"seq", "18446744073709551615", true},
      {"seq", "18446744073709551616", false},
      {"seq", "1.0", false},
      {"seq", "-1", false},
      {"seq", R"("7")", false},
      {"here", "1", false},
      {"body", "null", false},
      {"over_internet", "null", false},
      {"from_serial", R"("000G40R40M30E209185")", false},
      {"from_serial", R"("000G40R40M30E209185U")", false},
      {"from_serial", "12", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + std::string(c.value));
    auto e = parse_inbox_entry(with_member(c.name, c.value));
    EXPECT_EQ(e.has_value(), c.accepted) << (e ? "" : e.error().message);
  }
}

TEST(InboxEntryJson, WholeDocumentRules) {
  struct Case {
    std::string text;
    bool accepted;
  };
  const Case cases[] = {
      {kEntryJson + "\r\n", true},
      {kEntryJson + " \t", true},
      {kEntryJson + "x", false},
      {kEntryJson + kEntryJson, false},
      {with_member("seq", "7").insert(kEntryJson.find("\"seq\""), "\"seq\":8,"), false},  // seq twice
      {"", false},
      {" \n", false},
      {"\"text\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    EXPECT_EQ(parse_inbox_entry(c.text).has_value(), c.accepted);
  }
}

// The positional form uses the object's member order and needs exactly 18 values: 17 lacks body
// and 19 has one too many.
TEST(InboxEntryJson, ArrayForm) {
  const std::string values =
      R"("0123456789abcdef0123456789abcdef",7,"reviewer","builder","Codex","desk","000G40R40M30E209185G",true,)"
      R"(1000,1001,1002,"ready",true,false,false,false,false)";
  auto full = parse_inbox_entry("[" + values + ",\"hello\"]");
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_EQ(*full, sample_entry());
  EXPECT_FALSE(parse_inbox_entry("[" + values + "]"));                  // 17 values: no body
  EXPECT_FALSE(parse_inbox_entry("[" + values + ",\"hello\",\"x\"]"));  // 19 values
}

TEST(InboxEntryJson, BodyEscapesRoundTrip) {
  InboxEntry e = sample_entry();
  // Holds a newline, quotes, control byte 0x01, a two-byte UTF-8 sequence and a slash.
  e.body = "line\n\"q\"\x01\xC3\xA9/";
  std::string text = encoded(e);
  EXPECT_NE(text.find(R"("body":"line\n\"q\"\u0001)" "\xC3\xA9/\"}"), std::string::npos) << text;
  auto back = parse_inbox_entry(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->body, e.body);
}

// A deleted entry with an empty body still round-trips with every member, and an empty body is not
// treated as absent.
TEST(InboxEntryJson, DeletedEntryKeepsItsMembers) {
  InboxEntry e = sample_entry();
  e.state = MessageState::Deleted;
  e.body.clear();
  auto back = parse_inbox_entry(encoded(e));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, e);
  EXPECT_NE(encoded(e).find(R"("state":"deleted")"), std::string::npos);
}

// waiting_for_person is the only member here shown to be optional, and it reads as false when
// absent. The array form takes the same 10 values in member order.
TEST(OutgoingJson, ExactFormDefaultsAndArrayForm) {
  OutgoingMessage m;
  m.id = "ffffffffffffffffffffffffffffffff";
  m.seq = 12;
  m.to_serial = *identity::parse_serial(kSerial);
  m.to_computer = "laptop";
  m.to_session = "tester";
  m.from_session = "builder";
  m.from_tool = Tool::Antigravity;
  m.sent_at_ms = 5;
  m.waiting_for_person = true;
  m.body = "b";
  std::string out;
  encode_outgoing(m, out);
  EXPECT_EQ(out,
            R"({"id":"ffffffffffffffffffffffffffffffff","seq":12,"to_serial":"000G40R40M30E209185G",)"
            R"("to_computer":"laptop","to_session":"tester","from_session":"builder","from_tool":"Antigravity",)"
            R"("sent_at_ms":5,"waiting_for_person":true,"body":"b"})");
  auto back = parse_outgoing(out);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);

  auto without = parse_outgoing(
      R"({"id":"ffffffffffffffffffffffffffffffff","seq":12,"to_serial":"000G40R40M30E209185G",)"
      R"("to_computer":"laptop","to_session":"tester","from_session":"builder","from_tool":"Antigravity",)"
      R"("sent_at_ms":5,"body":"b"})");
  ASSERT_TRUE(without);
  EXPECT_FALSE(without->waiting_for_person);

  auto array = parse_outgoing(
      R"(["ffffffffffffffffffffffffffffffff",12,"000G40R40M30E209185G","laptop","tester","builder",)"
      R"("Antigravity",5,true,"b"])");
  ASSERT_TRUE(array);
  EXPECT_EQ(*array, m);
}

// Tool order is Claude, Codex, Cursor, Antigravity, matching indices 0 to 3. Names must match
// exactly, with no case change or padding, and an object form needs a null value. A bare number is
// taken only when allow_index is set, and then only as an integer from 0 to 3.
TEST(ToolJson, NamesAndIndexForm) {
  struct Case {
    std::string_view input;
    bool allow_index;
    int tool;  // -1: refused
  };
  const Case cases[] = {
      {R"("Claude")", false, 0},  {R"("Codex")", false, 1},        {R"("Cursor")", false, 2},
      {R"("Antigravity")", false, 3}, {R"("codex")", false, -1},   {R"(" Codex")", false, -1},
      {R"({"Cursor":null})", false, 2}, {R"({"Cursor":1})", false, -1}, {"1", false, -1},
      {"1", true, 1},             {"3", true, 3},                  {"4", true, -1},
      {"-1", true, -1},           {"1.0", true, -1},               {"null", true, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.input));
    // Dereferences json::parse, so every input in the table must be valid JSON.
    auto t = read_tool(*json::parse(c.input), c.allow_index);
    EXPECT_EQ(t ? static_cast<int>(*t) : -1, c.tool);
  }
  // tool_name and tool_from_name invert each other for all four values.
  for (int i = 0; i < 4; ++i) {
    auto t = static_cast<Tool>(i);
    EXPECT_EQ(*tool_from_name(tool_name(t)), t);
  }
}

}  // namespace
}  // namespace bridge::records
