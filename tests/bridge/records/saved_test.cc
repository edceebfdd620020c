/*
 * Tests the saved-state document that bundles sessions, known computers, the guard map and
 * notices. The writer emits all four members in a fixed order even when empty, and the reader
 * rebuilds them from an object or a positional array. One bad element anywhere refuses the whole
 * document. Session connections are never saved, so a round trip loses only them.
 */
#include "bridge/records/saved.h"

#include <gtest/gtest.h>

namespace bridge::records {
namespace {

std::string write(const Saved& s) {
  std::string out;
  encode_saved(s, out);
  return out;
}

// One session has connection 99 and one has none. Guard entries are given as b then a, yet written
// a then b, in key order.
Saved full() {
  Saved s;
  s.sessions = {{"a", Tool::Claude, true, 1, 99}, {"b", Tool::Codex, false, 2, std::nullopt}};
  s.computers = {{*identity::parse_serial("0123456789ABCDEFGHJK"), {{"r", Tool::Cursor, true, true}}}};
  s.guard = {{"b", {1, Direction::Sent, 5, false}}, {"a", {2, std::nullopt, 6, true}}};
  s.notices = {{7, "a", std::nullopt, NoticeKind::Damaged{2}, false},
               {8, std::nullopt, std::nullopt, NoticeKind::ApprovalWindowFailed{}, false}};
  return s;
}

TEST(Saved, WritesAllFourMembersInOrder) {
  // An empty state still writes all four members as empty containers.
  EXPECT_EQ(write(Saved{}), R"({"sessions":[],"computers":[],"guard":{},"notices":[]})");
  EXPECT_EQ(write(full()),
            R"({"sessions":[{"name":"a","tool":"Claude","auto":true,"last_seen_ms":1},)"
            R"({"name":"b","tool":"Codex","auto":false,"last_seen_ms":2}],)"
            R"("computers":[{"serial":"0123456789ABCDEFGHJK","sessions":[{"name":"r","tool":"Cursor","online":true,"long_offline":true}]}],)"
            R"("guard":{"a":{"rounds":2,"last":null,"last_at_ms":6,"stopped":true},"b":{"rounds":1,"last":"sent","last_at_ms":5,"stopped":false}},)"
            R"("notices":[{"at_ms":7,"session":"a","message_id":null,"what":{"kind":"damaged","count":2},"read":false},)"
            R"({"at_ms":8,"session":null,"message_id":null,"what":{"kind":"approval_window_failed"},"read":false}]})");
}

// Connections are cleared in the expected value only, since the reader cannot restore them;
// rewriting then reproduces the same text.
TEST(Saved, RoundTripDropsOnlyConnections) {
  Saved s = full();
  auto back = parse_saved(write(s));
  ASSERT_TRUE(back) << back.error().message;
  for (Session& session : s.sessions) session.connection.reset();
  EXPECT_EQ(*back, s);
  EXPECT_EQ(write(*back), write(s));
}

// Every object member is optional and unknown ones are skipped. The array form may stop early but
// holds at most four values. Leading BOM bytes, trailing text, duplicate members and wrong
// container types are refused.
TEST(Saved, Parsing) {
  const std::string session = R"({"name":"a","tool":"Claude","auto":true,"last_seen_ms":1})";
  struct Case {
    std::string text;
    bool accepted;
  };
  const Case cases[] = {
      {"{}", true},
      {"[]", true},
      {" \t\r\n{} \t\r\n", true},
      {R"({"notices":[],"guard":{},"computers":[],"sessions":[)" + session + "]}", true},
      {R"({"sessions":[],"extra":{"a":[null]}})", true},
      {"[[" + session + "]]", true},
      {"[[],[],{},[]]", true},
      {"[[],[],{},[],[]]", false},
      {"", false},
      {" ", false},
      {"null", false},
      {R"("x")", false},
      {"\xEF\xBB\xBF{}", false},
      {"{} {}", false},
      {"{},", false},
      {"{}x", false},
      {R"({"sessions":[],"sessions":[]})", false},
      {R"({"guard":null})", false},
      {R"({"guard":[]})", false},
      {R"({"sessions":null})", false},
      {R"({"computers":{}})", false},
      {R"({"notices":null})", false},
      // One bad element anywhere fails the whole state.
      {R"({"sessions":[)" + session + R"(,{"name":"b"}]})", false},
      {R"({"computers":[{"serial":"bad","sessions":[]}]})", false},
      {R"({"guard":{"a":{"rounds":-1,"last_at_ms":0,"stopped":false}}})", false},
      {R"({"notices":[{"at_ms":0,"what":{"kind":"nope"},"read":false}]})", false},
      {R"({"sessions":[)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto s = parse_saved(c.text);
    EXPECT_EQ(s.has_value(), c.accepted) << (s ? "" : s.error().message);
  }
  // A one-value array fills only sessions; the rest stay empty.
  auto only_sessions = parse_saved("[[" + session + "]]");
  ASSERT_TRUE(only_sessions);
  EXPECT_EQ(only_sessions->sessions.size(), 1u);
  EXPECT_TRUE(only_sessions->computers.empty() && only_sessions->guard.empty() && only_sessions->notices.empty());
}

// Unlike duplicate members elsewhere, a repeated guard key is accepted and the later track
// replaces the earlier one. A missing "last" reads as empty.
TEST(Saved, GuardNamedTwiceKeepsTheLastTrack) {
  auto s = parse_saved(
      R"({"guard":{"a":{"rounds":1,"last_at_ms":0,"stopped":false},"a":{"rounds":2,"last_at_ms":0,"stopped":true}}})");
  ASSERT_TRUE(s);
  ASSERT_EQ(s->guard.size(), 1u);
  EXPECT_EQ(s->guard.at("a"), (Track{2, std::nullopt, 0, true}));
}

}  // namespace
}  // namespace bridge::records
