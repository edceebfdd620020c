/*
 * Tests the JSON form of notices: each notice kind is written to an exact string and read back,
 * reader inputs are sorted into accepted and refused, unknown members are dropped on rewrite, one
 * bad element fails a whole list, and drop reasons map to names by enum position. Every test reads
 * through read_notice, which runs json::parse and then decode_notice, and writes through write,
 * which gives encode_notice a fresh string. The expected texts fix one member order for output,
 * while the reader accepts members in any order.
 */
#include "bridge/records/notices.h"

#include <gtest/gtest.h>

namespace bridge::records {
namespace {

// Two stages: a parse failure is passed on as its own error, so a test can print `error().message`
// whichever stage refused the text.
json::Result<Notice> read_notice(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::unexpected(v.error());
  return decode_notice(*v);
}

// encode_notice appends to `out`, so starting from an empty string makes the result the exact
// encoding and nothing more.
std::string write(const Notice& n) {
  std::string out;
  encode_notice(n, out);
  return out;
}

// Dereferences without checking, so callers must pass text that parse_serial accepts.
Serial serial(std::string_view text) { return *identity::parse_serial(text); }

// Each case is checked three ways: exact output, a decode equal to the original, and a re-encode
// equal to the text. This catches a reader that loses or changes a field. The cases reach the
// edges: at_ms at 18446744073709551615 (uint64 maximum), rounds at 4294967295 (uint32 maximum),
// and escaped quotes inside a string.
TEST(Notice, WritesEveryKindExactlyAndReadsItBack) {
  struct Case {
    Notice notice;
    std::string_view text;
  };
  const Case cases[] = {
      {{1, std::nullopt, std::nullopt, NoticeKind::ApprovalWindowFailed{}, false},
       R"({"at_ms":1,"session":null,"message_id":null,"what":{"kind":"approval_window_failed"},"read":false})"},
      {{2, "a", "0123456789abcdef0123456789abcdef", NoticeKind::Dropped{"b", DropReason::RemovedByPerson}, true},
       R"({"at_ms":2,"session":"a","message_id":"0123456789abcdef0123456789abcdef",)"
       R"("what":{"kind":"dropped","to":"b","reason":"removed_by_person"},"read":true})"},
      // An empty session is present, not absent.
      {{3, "", std::nullopt, NoticeKind::LoopStopped{"peer", 4294967295u}, false},
       R"({"at_ms":3,"session":"","message_id":null,"what":{"kind":"loop_stopped","with":"peer","rounds":4294967295},"read":false})"},
      {{4, std::nullopt, std::nullopt, NoticeKind::Damaged{7}, false},
       R"({"at_ms":4,"session":null,"message_id":null,"what":{"kind":"damaged","count":7},"read":false})"},
      {{5, std::nullopt, std::nullopt, NoticeKind::AskingAgain{3, 0}, false},
       R"({"at_ms":5,"session":null,"message_id":null,"what":{"kind":"asking_again","messages":3,"automatic":0},"read":false})"},
      {{6, "x", std::nullopt, NoticeKind::NotByHand{"y"}, false},
       R"({"at_ms":6,"session":"x","message_id":null,"what":{"kind":"not_by_hand","session":"y"},"read":false})"},
      {{18446744073709551615u, std::nullopt, std::nullopt,
        NoticeKind::PairedThroughController{"desk \"2\"", serial("0123456789ABCDEFGHJK")}, false},
       R"({"at_ms":18446744073709551615,"session":null,"message_id":null,)"
       R"("what":{"kind":"paired_through_controller","computer":"desk \"2\"","serial":"0123456789ABCDEFGHJK"},"read":false})"},
  };
  for (const auto& c : cases) {
    // The case's JSON is attached to any failure inside this iteration, so the failing kind is
    // named.
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(write(c.notice), c.text);
    auto back = read_notice(c.text);
    // ASSERT ends this iteration before `*back` is dereferenced on a failed read.
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, c.notice);
    EXPECT_EQ(write(*back), c.text);
  }
}

// Only acceptance is checked here, not the decoded values. Members may come in any order, unknown
// ones are skipped even inside "what", and duplicates are refused. The tag must be an exact
// lower-case string. Numbers are strict: 4294967296 overflows rounds, and -1 or 1.0 are refused.
// Notices have no array form, unlike the session records.
TEST(Notice, Reading) {
  struct Case {
    std::string_view text;
    bool accepted;
  };
  const Case cases[] = {
      // Absent session and message id; members in any order; unknown members skipped.
      {R"({"read":false,"what":{"kind":"damaged","count":1},"at_ms":0})", true},
      {R"({"at_ms":0,"x":[1,{"y":null}],"what":{"kind":"damaged","count":1,"extra":{}},"read":false})", true},
      // The tag after the variant's members.
      {R"({"at_ms":0,"what":{"to":"b","reason":"too_old","kind":"dropped"},"read":false})", true},
      // approval_window_failed ignores whatever else it holds.
      {R"({"at_ms":0,"what":{"kind":"approval_window_failed","count":"x"},"read":false})", true},
      // Missing required members.
      {R"({"what":{"kind":"damaged","count":1},"read":false})", false},
      {R"({"at_ms":0,"read":false})", false},
      {R"({"at_ms":0,"what":{"kind":"damaged","count":1}})", false},
      {R"({"at_ms":0,"what":{"kind":"dropped","to":"b"},"read":false})", false},
      // Duplicates.
      {R"({"at_ms":0,"what":{"kind":"damaged","count":1},"read":false,"read":true})", false},
      {R"({"at_ms":0,"what":{"kind":"damaged","kind":"damaged","count":1},"read":false})", false},
      {R"({"at_ms":0,"what":{"kind":"damaged","count":1,"count":1},"read":false})", false},
      // The tag itself.
      {R"({"at_ms":0,"what":{"kind":"Damaged","count":1},"read":false})", false},
      {R"({"at_ms":0,"what":{"count":1},"read":false})", false},
      {R"({"at_ms":0,"what":{"kind":2,"count":1},"read":false})", false},
      {R"({"at_ms":0,"what":"approval_window_failed","read":false})", false},
      // Strict member types.
      {R"({"at_ms":0,"what":{"kind":"loop_stopped","with":"a","rounds":4294967296},"read":false})", false},
      {R"({"at_ms":0,"what":{"kind":"damaged","count":-1},"read":false})", false},
      {R"({"at_ms":0,"what":{"kind":"asking_again","messages":1,"automatic":true},"read":false})", false},
      {R"({"at_ms":0,"what":{"kind":"dropped","to":"b","reason":"too old"},"read":false})", false},
      {R"({"at_ms":0,"what":{"kind":"dropped","to":"b","reason":{"too_old":null}},"read":false})", false},
      {R"({"at_ms":0,"what":{"kind":"paired_through_controller","computer":"c","serial":"short"},"read":false})",
       false},
      {R"({"at_ms":1.0,"what":{"kind":"damaged","count":1},"read":false})", false},
      {R"({"at_ms":0,"session":1,"what":{"kind":"damaged","count":1},"read":false})", false},
      {R"({"at_ms":0,"what":{"kind":"damaged","count":1},"read":null})", false},
      {R"([0,null,null,{"kind":"damaged","count":1},false])", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto n = read_notice(c.text);
    // The error message prints only on refusal, so an unexpected refusal shows its reason.
    EXPECT_EQ(n.has_value(), c.accepted) << (n ? "" : n.error().message);
  }
}

// The "z" member and the stray "to" are read but not kept. The absent session and message_id come
// back empty and are written as null, so output always carries all five members.
TEST(Notice, UnknownMembersAreNotWrittenBack) {
  auto n = read_notice(R"({"z":1,"at_ms":9,"what":{"kind":"approval_window_failed","to":"x"},"read":true})");
  ASSERT_TRUE(n);
  EXPECT_FALSE(n->session.has_value());
  EXPECT_FALSE(n->message_id.has_value());
  EXPECT_EQ(write(*n),
            R"({"at_ms":9,"session":null,"message_id":null,"what":{"kind":"approval_window_failed"},"read":true})");
}

// The second element lacks "count", so the whole list is refused and no partial list is returned;
// a non-array is refused as well.
TEST(Notice, ListFailsAsAWhole) {
  auto good = json::parse(R"([{"at_ms":0,"what":{"kind":"damaged","count":1},"read":false}])");
  auto bad = json::parse(
      R"([{"at_ms":0,"what":{"kind":"damaged","count":1},"read":false},{"at_ms":0,"what":{"kind":"damaged"},"read":false}])");
  ASSERT_TRUE(good && bad);
  // Dereferenced directly; the one-element list must decode.
  EXPECT_EQ(decode_notice_list(*good)->size(), 1u);
  EXPECT_FALSE(decode_notice_list(*bad));
  EXPECT_FALSE(decode_notice_list(json::Value::object()));
}

// The cast from `i` relies on DropReason values running from 0 in the same order as
// kDropReasonNames. Each value is written as a quoted name and read back to the same value.
TEST(DropReason, NamesInDeclaredOrder) {
  for (std::size_t i = 0; i < std::size(kDropReasonNames); ++i) {
    auto reason = static_cast<DropReason>(i);
    std::string out;
    encode_drop_reason(reason, out);
    EXPECT_EQ(out, "\"" + std::string(kDropReasonNames[i]) + "\"");
    auto back = decode_drop_reason(json::Value::of_string(std::string(kDropReasonNames[i])));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, reason);
  }
  // This checks one name without going through the table, so a table reordered together with the
  // enum would still be caught.
  EXPECT_EQ(drop_reason_name(DropReason::InboxFull), "inbox_full");
  EXPECT_FALSE(decode_drop_reason(json::Value::of_string("Too_old")));
  // Names are case-sensitive, and a number is not taken as an index into the names.
  EXPECT_FALSE(decode_drop_reason(json::Value::of_unsigned(0)));
}

}  // namespace
}  // namespace bridge::records
