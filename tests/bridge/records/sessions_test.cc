/*
 * Tests the codecs for session records: the stored Session, the WireSession row in namespace wire,
 * KnownComputer with its serial and rows, and Track with the Guard map keyed by name. Writing goes
 * through one generic helper over the `encode` overloads. Reading cases go through check_reads,
 * which reduces each decoder to accept or refuse. Readers take members in any order, skip unknown
 * members, refuse duplicates, and accept a fixed-length array form.
 */
#include "bridge/records/sessions.h"

#include <gtest/gtest.h>

#include <functional>

namespace bridge::records {
namespace {

// Uses EXPECT, not ASSERT, so bad JSON records a failure and returns a default json::Value,
// letting the caller go on.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value{};
}

// Relies on an `encode(out, value)` overload for each record type; the output string comes first.
template <class T>
std::string write(const T& value) {
  std::string out;
  encode(out, value);
  return out;
}

TEST(SessionRecords, WriteExactly) {
  // Fields are name, tool, auto, last_seen_ms and connection; the connection, 7 here, is absent
  // from the output.
  Session online{"alpha", Tool::Codex, true, 42, 7};
  // Inserted as b, a, B but written in byte order: "B" (0x42) comes before "a" (0x61).
  Guard guard{{"b", {1, Direction::Sent, 5, false}},
              {"a", {4294967295u, std::nullopt, 6, true}},
              {"B", {0, Direction::Received, 0, false}}};

  struct Case {
    std::string written;
    std::string_view expected;
  };
  const Case cases[] = {
      // The connection is never written.
      {write(online), R"({"name":"alpha","tool":"Codex","auto":true,"last_seen_ms":42})"},
      {write(WireSession{"w", Tool::Cursor, false, false}), R"({"name":"w","tool":"Cursor","online":false})"},
      {write(WireSession{"w", Tool::Antigravity, true, true}),
       R"({"name":"w","tool":"Antigravity","online":true,"long_offline":true})"},
      {write(KnownComputer{*identity::parse_serial("0123456789ABCDEFGHJK"), {}}),
       R"({"serial":"0123456789ABCDEFGHJK","sessions":[]})"},
      {write(KnownComputer{*identity::parse_serial("0123456789ABCDEFGHJK"),
                           {{"x", Tool::Claude, true, false}, {"y", Tool::Codex, false, true}}}),
       R"({"serial":"0123456789ABCDEFGHJK","sessions":[{"name":"x","tool":"Claude","online":true},)"
       R"({"name":"y","tool":"Codex","online":false,"long_offline":true}]})"},
      {write(Track{}), R"({"rounds":0,"last":null,"last_at_ms":0,"stopped":false})"},
      // Guard keys in byte order: capital B, then a, then b.
      {write(guard), R"({"B":{"rounds":0,"last":"received","last_at_ms":0,"stopped":false},)"
                     R"("a":{"rounds":4294967295,"last":null,"last_at_ms":6,"stopped":true},)"
                     R"("b":{"rounds":1,"last":"sent","last_at_ms":5,"stopped":false}})"},
      {write(Guard{}), R"({})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.written, c.expected);
}

TEST(SessionRecords, ReadBackWhatWasWritten) {
  // last_seen_ms at the uint64 maximum survives. The connection comes back empty, so the
  // comparison is against a copy with it reset.
  Session online{"alpha", Tool::Codex, true, 18446744073709551615u, 7};
  auto s = decode_session(parse(write(online)));
  ASSERT_TRUE(s);
  Session offline = online;
  offline.connection.reset();
  EXPECT_EQ(*s, offline);

  // Covers both online and long_offline settings.
  for (const WireSession& w : {WireSession{"w", Tool::Cursor, true, false}, WireSession{"w", Tool::Claude, false, true}}) {
    auto back = wire::read_wire_session(parse(write(w)));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, w);
  }

  KnownComputer empty{*identity::parse_serial("0123456789ABCDEFGHJK"), {}};
  auto c = decode_known_computer(parse(write(empty)));
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, empty);

  for (const Track& t : {Track{}, Track{3, Direction::Received, 9, true}}) {
    auto back = decode_track(parse(write(t)));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, t);
  }
}

struct ReadCase {
  std::string_view text;
  bool accepted;
};

// Taking a bool-returning reader lets one case table serve every decoder. The text is parsed
// inside the loop, under the trace.
void check_reads(const std::function<bool(const json::Value&)>& read, std::initializer_list<ReadCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(read(parse(c.text)), c.accepted);
  }
}

TEST(SessionRecords, ReadSession) {
  // Tool names are exact and not indices, and auto must be a boolean. last_seen_ms must be a
  // non-negative integer without an exponent. The array form holds exactly four values.
  check_reads([](const json::Value& v) { return decode_session(v).has_value(); },
              {
                  {R"({"last_seen_ms":1,"auto":false,"tool":"Claude","name":"a"})", true},
                  {R"({"name":"a","tool":"Claude","auto":false,"last_seen_ms":1,"x":{"y":[1,2]}})", true},
                  {R"({"name":"a","tool":{"Cursor":null},"auto":false,"last_seen_ms":1})", true},
                  {R"(["a","Claude",false,1])", true},
                  {R"(["a","Claude",false])", false},
                  {R"(["a","Claude",false,1,2])", false},
                  {R"({"name":"a","tool":"Claude","auto":false,"auto":true,"last_seen_ms":1})", false},
                  {R"({"name":"a","tool":"Claude","auto":false})", false},
                  {R"({"name":"a","tool":"claude","auto":false,"last_seen_ms":1})", false},
                  {R"({"name":"a","tool":0,"auto":false,"last_seen_ms":1})", false},
                  {R"({"name":"a","tool":"Claude","auto":0,"last_seen_ms":1})", false},
                  {R"({"name":"a","tool":"Claude","auto":false,"last_seen_ms":-1})", false},
                  {R"({"name":"a","tool":"Claude","auto":false,"last_seen_ms":1e3})", false},
                  {R"({"name":"a","tool":"Claude","auto":false,"last_seen_ms":"1"})", false},
                  {R"({"name":null,"tool":"Claude","auto":false,"last_seen_ms":1})", false},
                  {R"("a")", false},
              });
  // Array order is name, tool, auto, last_seen_ms; the connection stays empty.
  auto s = decode_session(parse(R"(["a","Claude",true,5])"));
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, (Session{"a", Tool::Claude, true, 5, std::nullopt}));
}

TEST(SessionRecords, ReadWireSession) {
  // long_offline is optional, so arrays may hold three or four values, but an explicit null is
  // refused.
  check_reads([](const json::Value& v) { return wire::read_wire_session(v).has_value(); },
              {
                  {R"({"online":true,"tool":"Codex","name":"a"})", true},
                  {R"(["a","Codex",true])", true},
                  {R"(["a","Codex",true,true])", true},
                  {R"(["a","Codex"])", false},
                  {R"(["a","Codex",true,true,1])", false},
                  {R"({"name":"a","tool":"Codex","online":true,"long_offline":null})", false},
                  {R"({"name":"a","tool":"Codex","online":true,"online":true})", false},
                  {R"({"name":"a","tool":1,"online":true})", false},
              });
  auto three = wire::read_wire_session(parse(R"(["a","Codex",true])"));
  ASSERT_TRUE(three);
  EXPECT_FALSE(three->long_offline);
  // A sessions frame, read by its tag first, may give the tool as its index.
  auto indexed = wire::read_wire_session(parse(R"({"name":"a","tool":3,"online":false})"), true);
  ASSERT_TRUE(indexed);
  EXPECT_EQ(indexed->tool, Tool::Antigravity);
  EXPECT_FALSE(wire::read_wire_session(parse(R"({"name":"a","tool":4,"online":false})"), true));
}

TEST(SessionRecords, ReadKnownComputer) {
  // The serial is read with dashes and lower case but must have full length. The sessions member
  // is required and must be a list of valid rows.
  check_reads([](const json::Value& v) { return decode_known_computer(v).has_value(); },
              {
                  {R"({"sessions":[],"serial":"0123-4567-89ab-cdef-ghjk"})", true},
                  {R"(["0123456789ABCDEFGHJK",[["a","Claude",true]]])", true},
                  {R"(["0123456789ABCDEFGHJK"])", false},
                  {R"({"serial":"0123456789ABCDEFGHJ","sessions":[]})", false},
                  {R"({"serial":"0123456789ABCDEFGHJK","sessions":null})", false},
                  {R"({"serial":"0123456789ABCDEFGHJK","sessions":[{"name":"a"}]})", false},
                  {R"({"serial":"0123456789ABCDEFGHJK"})", false},
              });
  // The serial is read leniently and held canonically; rows keep their order.
  auto c = decode_known_computer(
      parse(R"({"serial":"0123-4567-89ab-cdef-ghjk","sessions":[["b","Claude",true],["a","Codex",false,true]]})"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->serial.text(), "0123456789ABCDEFGHJK");
  ASSERT_EQ(c->sessions.size(), 2u);
  EXPECT_EQ(c->sessions[0].name, "b");
  EXPECT_TRUE(c->sessions[1].long_offline);
}

TEST(SessionRecords, ReadTrackAndDirection) {
  // "last" may be absent, null, a lower-case name, or an object with a null value. rounds must fit
  // in uint32. The array form needs exactly four values, with last always present.
  check_reads([](const json::Value& v) { return decode_track(v).has_value(); },
              {
                  {R"({"rounds":4294967295,"last_at_ms":0,"stopped":false})", true},
                  {R"({"rounds":0,"last":null,"last_at_ms":0,"stopped":false})", true},
                  {R"({"rounds":0,"last":{"sent":null},"last_at_ms":0,"stopped":true})", true},
                  {R"([0,null,0,false])", true},
                  {R"([0,"sent",0,false])", true},
                  {R"([0,0,false])", false},
                  {R"([0,"sent",0,false,1])", false},
                  {R"({"rounds":4294967296,"last_at_ms":0,"stopped":false})", false},
                  {R"({"rounds":-1,"last_at_ms":0,"stopped":false})", false},
                  {R"({"rounds":1.5,"last_at_ms":0,"stopped":false})", false},
                  {R"({"rounds":0,"last":"Sent","last_at_ms":0,"stopped":false})", false},
                  {R"({"rounds":0,"last":"RECEIVED","last_at_ms":0,"stopped":false})", false},
                  {R"({"rounds":0,"last":{"sent":1},"last_at_ms":0,"stopped":false})", false},
                  {R"({"rounds":0,"last":"sent","last":"sent","last_at_ms":0,"stopped":false})", false},
                  {R"({"rounds":0,"last_at_ms":0})", false},
              });
  // An absent "last" decodes to the same empty value as null.
  auto none = decode_track(parse(R"({"rounds":2,"last_at_ms":3,"stopped":false})"));
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, (Track{2, std::nullopt, 3, false}));
  auto sent = decode_direction(parse(R"({"sent":null})"));
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, Direction::Sent);
  // decode_direction itself refuses null; only decode_track treats null as no direction.
  EXPECT_FALSE(decode_direction(parse("null")));
}

TEST(SessionRecords, WireSessionListFailsAsAWhole) {
  // One bad row refuses the whole list, and an object is not a list.
  EXPECT_EQ(wire::read_wire_sessions(parse(R"([["a","Claude",true],["b","Codex",false]])"))->size(), 2u);
  EXPECT_FALSE(wire::read_wire_sessions(parse(R"([["a","Claude",true],["b","Codex"]])")));
  EXPECT_FALSE(wire::read_wire_sessions(parse(R"({})")));
}

}  // namespace
}  // namespace bridge::records
