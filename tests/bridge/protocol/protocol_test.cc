/*
 * Checks the protocol's text form in two ways. In the round trips, each request, reply, event,
 * question, app ask and refusal code must be written as exactly one JSON text and read back as an
 * equal value; most groups also flag every variant alternative they cover, so an alternative added
 * without a case fails. In the read-form tests, readers get hand-written texts that writers never
 * produce, and each is either accepted as a given value or refused. Records owned by other modules
 * get their expected text from their own encoder through text_of, so their formats are not
 * restated here.
 */
#include "bridge/protocol/protocol.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace bridge::protocol {
namespace {

using namespace std::string_literals;
using records::Tool;

// Two different serial texts, so a test can tell this computer's serial from a far one's; serial()
// must be able to parse both.
const std::string kSerialText = "0123456789ABCDEFGHJK";
const std::string kOtherSerialText = "ZYXWVTSRQPNMKJHGFEDC";
// A message id of 32 lowercase hex characters, shared by the inbox, outbox and delivery samples.
const std::string kId = "00112233445566778899aabbccddeeff";

// Calls value() on the parse result, so a text that does not parse throws out of the test instead
// of producing a default serial.
Serial serial(const std::string& text) { return identity::parse_serial(text).value(); }

// ---------------------------------------------------------------------------
// Records of other modules that travel inside replies and requests, with
// their own texts as their own writers make them.

records::InboxEntry sample_entry() {
  // Each field gets a value that differs from its default, and the three times differ from each
  // other (1, 2, 3), so a writer or reader that drops or swaps a field fails the equality check.
  records::InboxEntry e;
  e.id = kId;
  e.seq = 7;
  e.session = "reader";
  e.from_session = "writer";
  e.from_tool = Tool::Cursor;
  e.from_computer = "desk";
  e.from_serial = serial(kSerialText);
  e.here = true;
  e.sent_at_ms = 1;
  e.received_at_ms = 2;
  e.changed_at_ms = 3;
  e.state = records::MessageState::Ready;
  e.body = "hello";
  return e;
}

records::OutgoingMessage sample_outgoing() {
  // Uses the other serial and sets waiting_for_person to true, so both of these are non-default
  // and must survive the trip through the text.
  records::OutgoingMessage m;
  m.id = kId;
  m.seq = 8;
  m.to_serial = serial(kOtherSerialText);
  m.to_computer = "laptop";
  m.to_session = "far";
  m.from_session = "near";
  m.from_tool = Tool::Codex;
  m.sent_at_ms = 9;
  m.waiting_for_person = true;
  m.body = "bye";
  return m;
}

records::Notice sample_notice() {
  // Built in positional aggregate order; its kind holds the Dropped alternative with the InboxFull
  // reason, so a nested variant is carried inside a delivery reply.
  return records::Notice{5, "reader", std::nullopt,
                         records::NoticeKind{records::NoticeKind::Dropped{"far", records::DropReason::InboxFull}}, false};
}

records::ToolUsage sample_usage() {
  records::ToolUsage u;
  // Sets only the tool and why_missing; every other member keeps its default, which also has to
  // round-trip.
  u.tool = Tool::Claude;
  u.why_missing = records::WhyMissing::NoCurrentReading;
  return u;
}

// A LinkUp holding the Connected alternative, using the far serial; the link_up request embeds its
// text.
link::LinkUp sample_link_up() { return link::LinkUp{link::LinkUp::Connected{serial(kOtherSerialText)}}; }

link::LinkDown sample_link_down() {
  // A LinkDown Send on the bridge channel whose body is the literal text "{}", so the writer must
  // escape it as a string and not nest it as an object.
  return link::LinkDown{link::LinkDown::Send{serial(kOtherSerialText), std::string(link::kBridgeChannel), "{}"}};
}

template <class T>
std::string text_of(const T& value) {
  // encode appends to out, so starting from an empty string gives exactly the value's own text;
  // the expected texts below splice this in wherever another module's record is nested.
  std::string out;
  encode(out, value);
  return out;
}

// ---------------------------------------------------------------------------
// Round trips: each value is written as exactly its text, and its text reads
// back as the value.

template <class T>
struct RoundTrip {
  // The exact bytes the writer must produce; they are also the input given to the reader.
  std::string text;
  T value;
};

// Every Request alternative must be written as its text and read back as an equal value.
TEST(Requests, RoundTripThroughTheirBytes) {
  using R = Request;
  // Minutes are left empty, so the writer must emit "minutes":null and must not drop the key.
  const AppAsk window{AppAsk::InternetWindow{"desk", std::nullopt}};
  const RoundTrip<Request> cases[] = {
      {R"({"op":"ping"})", {R::Ping{}}},
      {R"({"op":"list_sessions"})", {R::ListSessions{}}},
      {R"({"op":"register","name":"Ana","tool":"Codex"})", {R::Register{"Ana", Tool::Codex}}},
      {R"({"op":"register","name":"","tool":"Antigravity"})", {R::Register{"", Tool::Antigravity}}},
      {R"({"op":"send","to":"b","computer":null,"text":"say \"hi\"\n\u0001é"})",
       {R::Send{"b", std::nullopt, "say \"hi\"\n\x01\xC3\xA9"}}},
      {R"({"op":"send","to":"b","computer":"desk","text":"x"})", {R::Send{"b", "desk", "x"}}},
      {R"({"op":"read_inbox"})", {R::ReadInbox{}}},
      {R"({"op":"inbox","session":null,"after":0})", {R::Inbox{std::nullopt, 0}}},
      {R"({"op":"inbox","session":"a","after":18446744073709551615})", {R::Inbox{"a", UINT64_MAX}}},
      {R"({"op":"approve","id":")" + kId + R"("})", {R::Approve{kId}}},
      {R"({"op":"delete","id":"x"})", {R::Delete{"x"}}},
      {R"({"op":"set_auto","session":"a","on":false})", {R::SetAuto{"a", false}}},
      {R"({"op":"set_auto","session":"a","on":true})", {R::SetAuto{"a", true}}},
      {R"({"op":"resume","session":"a"})", {R::Resume{"a"}}},
      {R"({"op":"outbox","after":5})", {R::Outbox{5}}},
      {R"({"op":"delete_outgoing","id":"x"})", {R::DeleteOutgoing{"x"}}},
      {R"({"op":"notices"})", {R::Notices{}}},
      {R"({"op":"usage"})", {R::Usage{}}},
      {R"({"op":"watch"})", {R::Watch{}}},
      {R"({"op":"link"})", {R::Link{}}},
      {R"({"op":"link_up","up":)" + text_of(sample_link_up()) + "}", {R::LinkUp{sample_link_up()}}},
      {R"({"op":"ask_about","what":{"what":"internet_window","computer":"desk","minutes":null},"may_answer_elsewhere":true})",
       {R::AskAbout{window, true}}},
  };
  // One flag for each alternative index of the request variant, set by the cases below and checked
  // at the end.
  bool seen[std::variant_size_v<decltype(Request::value)>] = {};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    seen[c.value.value.index()] = true;
    // The comparison is on whole strings, so key order, spacing and escaping must all match the
    // written text exactly.
    EXPECT_EQ(write_request(c.value), c.text);
    auto read = read_request(c.text);
    // A failed read stops the whole test, so *read is never taken from an error result.
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, c.value);
  }
  // Fails once for each alternative that no case covered.
  for (bool s : seen) EXPECT_TRUE(s) << "an op has no round trip";
}

TEST(Replies, RoundTripThroughTheirBytes) {
  using P = Reply;
  const std::string s1 = "\"" + kSerialText + "\"";
  const std::string s2 = "\"" + kOtherSerialText + "\"";
  // long_offline is false and status is empty, so the expected text for this view leaves both keys
  // out.
  const SessionView here{"a", Tool::Claude, "desk", serial(kSerialText), true, true, false, std::nullopt};
  // long_offline is true and status is present, so both keys appear in the text, after "online".
  const SessionView far{"b",   Tool::Cursor, "laptop", serial(kOtherSerialText), false, false, true,
                        SessionStatus{true, false, 2, 3}};
  const ComputerView laptop{"laptop", serial(kOtherSerialText), false, true, false};
  // The framed text holds a real tab, which the writer must emit as the escape \t.
  const DeliveredMessage delivered{kId, "writer", Tool::Antigravity, "desk", true, false, 5, "framed\ttext"};
  // An empty Sessions still writes both arrays as []; the notice, inbox entry, outgoing message,
  // usage and link texts are spliced in from their own encoders.
  const RoundTrip<Reply> cases[] = {
      {R"({"reply":"welcome","role":"session"})", {P::Welcome{Role::Session}}},
      {R"({"reply":"welcome","role":"control"})", {P::Welcome{Role::Control}}},
      {R"({"reply":"pong"})", {P::Pong{}}},
      {R"({"reply":"done"})", {P::Done{}}},
      {R"({"reply":"asked_person"})", {P::AskedPerson{}}},
      {R"({"reply":"refused","code":"not_registered"})", {P::Refused{RefusalCode::NotRegistered}}},
      {R"({"reply":"refused","code":"failed"})", {P::Refused{RefusalCode::Failed}}},
      {R"({"reply":"registered","name":"Ana 2"})", {P::Registered{"Ana 2"}}},
      {R"({"reply":"sessions","sessions":[],"computers":[]})", {P::Sessions{}}},
      {R"({"reply":"sessions","sessions":[{"name":"a","tool":"Claude","computer":"desk","serial":)" + s1 +
           R"(,"here":true,"online":true},{"name":"b","tool":"Cursor","computer":"laptop","serial":)" + s2 +
           R"(,"here":false,"online":false,"long_offline":true,"status":{"auto":true,"stopped":false,"waiting":2,"ready":3}}],"computers":[{"name":"laptop","serial":)" +
           s2 + R"(,"here":false,"connected":true,"over_internet":false}]})",
       {P::Sessions{{here, far}, {laptop}}}},
      {R"({"reply":"sent","id":"x","state":{"kind":"waiting","held":true}})",
       {P::Sent{"x", SentState{SentState::Waiting{true}}}}},
      {R"({"reply":"sent","id":"x","state":{"kind":"ready"}})", {P::Sent{"x", SentState{SentState::Ready{}}}}},
      {R"({"reply":"sent","id":"x","state":{"kind":"queued","computer_connected":false}})",
       {P::Sent{"x", SentState{SentState::Queued{false}}}}},
      {R"({"reply":"sent","id":"x","state":{"kind":"waiting_here"}})",
       {P::Sent{"x", SentState{SentState::WaitingHere{}}}}},
      {R"({"reply":"delivery","messages":[{"id":")" + kId +
           R"(","from_session":"writer","from_tool":"Antigravity","from_computer":"desk","here":true,"over_internet":false,"sent_at_ms":5,"framed":"framed\ttext"}],"more":true,"waiting":1,"stopped":false,"notices":[)" +
           text_of(sample_notice()) + "]}",
       {P::Delivery{{delivered}, true, 1, false, {sample_notice()}}}},
      {R"({"reply":"inbox","entries":[)" + text_of(sample_entry()) + R"(],"more":false})",
       {P::Inbox{{sample_entry()}, false}}},
      {R"({"reply":"outbox","entries":[)" + text_of(sample_outgoing()) + R"(],"more":true})",
       {P::Outbox{{sample_outgoing()}, true}}},
      {R"({"reply":"notices","notices":[]})", {P::Notices{}}},
      {R"({"reply":"usage","tools":[)" + text_of(sample_usage()) + R"(],"read_at_ms":null})",
       {P::Usage{{sample_usage()}, std::nullopt}}},
      {R"({"reply":"usage","tools":[],"read_at_ms":42})", {P::Usage{{}, 42}}},
      {R"({"reply":"event","event":{"event":"ready","id":"x","session":"a"}})",
       {P::Event{BridgeEvent{BridgeEvent::Ready{"x", "a"}}}}},
      {R"({"reply":"link_down","down":)" + text_of(sample_link_down()) + "}", {P::LinkDown{sample_link_down()}}},
      {R"({"reply":"link_down","down":{"what":"bring_the_pointer_back"}})",
       {P::LinkDown{link::LinkDown{link::LinkDown::BringThePointerBack{}}}}},
      {R"({"reply":"answered","yes":true,"elsewhere":false})", {P::Answered{true, false}}},
  };
  // Same coverage check as for requests, sized by the alternatives of the reply variant.
  bool seen[std::variant_size_v<decltype(Reply::value)>] = {};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    seen[c.value.value.index()] = true;
    // The writer's output must equal the text exactly, key order included.
    EXPECT_EQ(write_reply(c.value), c.text);
    auto read = read_reply(c.text);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, c.value);
  }
  for (bool s : seen) EXPECT_TRUE(s) << "a reply has no round trip";
}

// For types that have no reader taking a string: the case text is parsed to JSON first, and `read`
// is then applied to the parsed value.
template <class T, class Read>
void round_trip_values(const std::vector<RoundTrip<T>>& cases, Read read) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(text_of(c.value), c.text);
    auto parsed = json::parse(c.text);
    // ASSERT inside this helper returns only from the helper, so a failure skips the remaining
    // cases but lets the calling test go on.
    ASSERT_TRUE(parsed);
    auto value = read(*parsed);
    // A refusal shows the reader's own message, and *value is never taken from an error result.
    ASSERT_TRUE(value) << value.error().message;
    EXPECT_EQ(*value, c.value);
  }
}

// Every BridgeEvent alternative must write to its text and read back, including the widest token
// and rounds values.
TEST(Events, RoundTripThroughTheirBytes) {
  using E = BridgeEvent;
  const std::vector<RoundTrip<BridgeEvent>> cases = {
      {R"({"event":"sessions_changed"})", {E::SessionsChanged{}}},
      {R"({"event":"needs_approval","id":"x","session":"a","from_session":"b","from_computer":"desk","held":false,"over_internet":false,"paired_through_controller":false})",
       {E::NeedsApproval{"x", "a", "b", "desk", false, false, false}}},
      {R"({"event":"needs_approval","id":"x","session":"a","from_session":"b","from_computer":"","held":true,"over_internet":true,"paired_through_controller":true})",
       {E::NeedsApproval{"x", "a", "b", "", true, true, true}}},
      {R"({"event":"needs_approval_to_send","id":"x","from_session":"a","to_session":"b","to_computer":"laptop","over_internet":true})",
       {E::NeedsApprovalToSend{"x", "a", "b", "laptop", true}}},
      {R"({"event":"ready","id":"x","session":"a"})", {E::Ready{"x", "a"}}},
      {R"({"event":"delivered","id":"x","session":"a"})", {E::Delivered{"x", "a"}}},
      {R"({"event":"deleted","id":"x","session":"a"})", {E::Deleted{"x", "a"}}},
      {R"({"event":"arrived","id":"x","to_session":"b"})", {E::Arrived{"x", "b"}}},
      {R"({"event":"dropped","id":"x","from_session":"a","to_session":"b","reason":"too_old"})",
       {E::Dropped{"x", "a", "b", records::DropReason::TooOld}}},
      {R"({"event":"dropped","id":"x","from_session":"a","to_session":"b","reason":"removed_by_person"})",
       {E::Dropped{"x", "a", "b", records::DropReason::RemovedByPerson}}},
      {R"({"event":"loop_stopped","session":"a","with":"b","rounds":4294967295})", {E::LoopStopped{"a", "b", UINT32_MAX}}},
      {R"({"event":"person_asked","question":{"what":"set_auto","session":"a"}})",
       {E::PersonAsked{Question{Question::SetAuto{"a"}}}}},
      {R"({"event":"lagged"})", {E::Lagged{}}},
      {R"({"event":"between_brokers","from":")" + kSerialText + R"(","body":"{\"what\":\"reveal\"}","over_internet":false})",
       {E::BetweenBrokers{serial(kSerialText), "{\"what\":\"reveal\"}", false}}},
      {R"({"event":"computer_unpaired","serial":")" + kOtherSerialText + R"("})",
       {E::ComputerUnpaired{serial(kOtherSerialText)}}},
      {R"({"event":"app_asks","token":0,"what":{"what":"sharing"},"may_answer_elsewhere":false})",
       {E::AppAsks{0, AppAsk{AppAsk::Sharing{}}, false}}},
      {R"({"event":"app_asks","token":18446744073709551615,"what":{"what":"pairing","computer":"c","code":"123"},"may_answer_elsewhere":true})",
       {E::AppAsks{UINT64_MAX, AppAsk{AppAsk::Pairing{"c", "123"}}, true}}},
  };
  // Coverage is checked before the round trips, because round_trip_values does not track variant
  // indices.
  bool seen[std::variant_size_v<decltype(BridgeEvent::value)>] = {};
  for (const auto& c : cases) seen[c.value.value.index()] = true;
  for (bool s : seen) EXPECT_TRUE(s) << "an event has no round trip";
  round_trip_values(cases, read_event);
}

// Questions are nested inside person_asked events; these three cases read through read_question on
// parsed JSON.
TEST(Questions, RoundTripThroughTheirBytes) {
  using Q = Question;
  round_trip_values<Question>(
      {
          {R"({"what":"approve","id":"x","session":"a"})", {Q::Approve{"x", "a"}}},
          {R"({"what":"set_auto","session":"a"})", {Q::SetAuto{"a"}}},
          {R"({"what":"resume","session":"a"})", {Q::Resume{"a"}}},
      },
      read_question);
}

// Every AppAsk alternative round-trips; optional minutes are written as null when empty, and
// counts use their full unsigned ranges.
TEST(AppAsks, RoundTripThroughTheirBytes) {
  using A = AppAsk;
  const std::vector<RoundTrip<AppAsk>> cases = {
      {R"({"what":"start_pairing","computer":"c"})", {A::StartPairing{"c"}}},
      {R"({"what":"pairing","computer":"c","code":"12 34"})", {A::Pairing{"c", "12 34"}}},
      {R"({"what":"same_code","computer":"c","code":"5"})", {A::SameCode{"c", "5"}}},
      {R"({"what":"open_pairing_window"})", {A::OpenPairingWindow{}}},
      {R"({"what":"lift_mark","computer":"c"})", {A::LiftMark{"c"}}},
      {R"({"what":"screen_view","computer":"c"})", {A::ScreenView{"c"}}},
      {R"({"what":"place","computer":"c"})", {A::Place{"c"}}},
      {R"({"what":"internet_invitation"})", {A::InternetInvitation{}}},
      {R"({"what":"internet_pairing","computer":"c"})", {A::InternetPairing{"c"}}},
      {R"({"what":"internet_code","computer":"c"})", {A::InternetCode{"c"}}},
      {R"({"what":"internet_window","computer":"c","minutes":null})", {A::InternetWindow{"c", std::nullopt}}},
      {R"({"what":"internet_window","computer":"c","minutes":4294967295})", {A::InternetWindow{"c", UINT32_MAX}}},
      {R"({"what":"internet_control","computer":"c","they_control_this_one":true,"minutes":30})",
       {A::InternetControl{"c", true, 30}}},
      {R"({"what":"internet_control","computer":"c","they_control_this_one":false,"minutes":null})",
       {A::InternetControl{"c", false, std::nullopt}}},
      {R"({"what":"sharing"})", {A::Sharing{}}},
      {R"({"what":"clipboard"})", {A::Clipboard{}}},
      {R"({"what":"files"})", {A::Files{}}},
      {R"({"what":"take_files","computer":"c","files":3,"bytes":18446744073709551615,"past_daily_limit":true})",
       {A::TakeFiles{"c", 3, UINT64_MAX, true}}},
      {R"({"what":"files_known_from","computer":"c"})", {A::FilesKnownFrom{"c"}}},
      {R"({"what":"tool","tool":"Some Editor","change":"connect"})", {A::Tool{"Some Editor", ToolChange::Connect}}},
      {R"({"what":"tool","tool":"x","change":"replace"})", {A::Tool{"x", ToolChange::Replace}}},
      {R"({"what":"tool","tool":"x","change":"update"})", {A::Tool{"x", ToolChange::Update}}},
      {R"({"what":"start_over"})", {A::StartOver{}}},
      {R"({"what":"trusted_computers"})", {A::TrustedComputers{}}},
  };
  // Same coverage check as for events, sized by the alternatives of the ask variant.
  bool seen[std::variant_size_v<decltype(AppAsk::value)>] = {};
  for (const auto& c : cases) seen[c.value.value.index()] = true;
  for (bool s : seen) EXPECT_TRUE(s) << "an ask has no round trip";
  round_trip_values(cases, read_app_ask);
}

TEST(RefusalCodes, EveryCodeIsItsName) {
  // The cast relies on RefusalCode values running 0 to n-1 in the same order as kRefusalCodeNames.
  for (std::size_t i = 0; i < std::size(kRefusalCodeNames); ++i) {
    const auto code = static_cast<RefusalCode>(i);
    // Each code is written as its name in a JSON string, for example "failed" for
    // RefusalCode::Failed.
    const std::string text = "\"" + std::string(kRefusalCodeNames[i]) + "\"";
    SCOPED_TRACE(text);
    EXPECT_EQ(text_of(code), text);
    // value() throws if the quoted name is not valid JSON, which would end the test.
    EXPECT_EQ(read_refusal_code(json::parse(text).value()), code);
  }
}

// ---------------------------------------------------------------------------
// Other forms a reader takes, and what it refuses.

template <class T>
struct ReadCase {
  // A text given to the reader, together with the expected result.
  std::string text;
  std::optional<T> value;  // nothing: refused
};

// Reads each text with `read` and checks the outcome.
template <class T, class Read>
void check_reads(const std::vector<ReadCase<T>>& cases, Read read) {
  for (const auto& c : cases) {
    // Traces are cut to 120 characters because some texts are long; nested(128) alone is over 250
    // characters.
    SCOPED_TRACE(c.text.substr(0, 120));
    auto value = read(c.text);
    // Accepting and refusing must match the case first; on an unexpected refusal the reader's
    // message is printed.
    ASSERT_EQ(value.has_value(), c.value.has_value()) << (value ? "" : value.error().message);
    // Values are compared only when both sides accepted, since the expected optional is empty for
    // a refusal.
    if (value) {
      EXPECT_EQ(*value, *c.value);
    }
  }
}

// For example, depth 3 gives {"op":"ping","x":[[]]}: the object is level 1 and the two arrays are
// levels 2 and 3.
std::string nested(int depth) {
  // The request object is level 1; `depth` counts every level.
  return R"({"op":"ping","x":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
}

// Key order is free, and a missing "after" or "computer" falls back to 0 or null. Unknown keys are
// ignored even when repeated, but a repeated known key is refused. A tool may be given as 1 or
// {"Cursor":null}, while "claude" and 4 are refused. Numbers must be plain non-negative integers
// that fit in 64 bits. Strings must be valid UTF-8, with no raw tab and no lone surrogate. Depth
// 127 is accepted and 128 refused. The ""s literals keep the NUL byte, which a plain literal would
// cut off.
TEST(Requests, ReadForms) {
  using R = Request;
  check_reads<Request>({
      // Accepted forms that no writer makes.
      {R"({"after":5,"op":"outbox"})", R{R::Outbox{5}}},
      {R"({"op":"outbox"})", R{R::Outbox{0}}},
      {R"({"op":"inbox"})", R{R::Inbox{std::nullopt, 0}}},
      {R"({"op":"send","to":"a","text":"b"})", R{R::Send{"a", std::nullopt, "b"}}},
      {R"({"op":"ping","x":1})", R{R::Ping{}}},
      {R"({"op":"ping","x":1,"x":{"y":[null]}})", R{R::Ping{}}},
      {R"({"op":"delete","id":"a","ids":1,"ids":2})", R{R::Delete{"a"}}},
      {"{\"op\":\"ping\"}  \r", R{R::Ping{}}},
      {" \t{\"op\":\"ping\"}", R{R::Ping{}}},
      {R"({"o\u0070":"p\u0069ng"})", R{R::Ping{}}},
      {R"({"op":"register","name":"a","tool":1})", R{R::Register{"a", Tool::Codex}}},
      {R"({"op":"register","name":"a","tool":{"Cursor":null}})", R{R::Register{"a", Tool::Cursor}}},
      {R"({"op":"ask_about","what":{"what":"internet_window","computer":"c"},"may_answer_elsewhere":false})",
       R{R::AskAbout{AppAsk{AppAsk::InternetWindow{"c", std::nullopt}}, false}}},
      {nested(127), R{R::Ping{}}},
      // Not a request.
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"[]", std::nullopt},
      {R"(["ping"])", std::nullopt},
      {R"("ping")", std::nullopt},
      {"null", std::nullopt},
      {"{}", std::nullopt},
      {R"({"x":"ping"})", std::nullopt},
      {R"({"op":"PING"})", std::nullopt},
      {R"({"op":"pong"})", std::nullopt},
      {R"({"op":5})", std::nullopt},
      {R"({"op":null})", std::nullopt},
      {R"({"op":"ping","op":"ping"})", std::nullopt},
      {R"({"op":"ping"}{"op":"ping"})", std::nullopt},
      {R"({"op":"ping"} x)", std::nullopt},
      // A NUL byte after the request hides nothing that follows it.
      {"{\"op\":\"ping\"}\0{\"op\":\"delete\",\"id\":\"x\"}"s, std::nullopt},
      {"{\"op\":\"ping\"}\0"s, std::nullopt},
      {R"({"op":"outbox","after":-1})", std::nullopt},
      {R"({"op":"outbox","after":1.5})", std::nullopt},
      {R"({"op":"outbox","after":1e3})", std::nullopt},
      {R"({"op":"outbox","after":"5"})", std::nullopt},
      {R"({"op":"outbox","after":null})", std::nullopt},
      {R"({"op":"outbox","after":18446744073709551616})", std::nullopt},
      {R"({"op":"set_auto","session":"a","on":1})", std::nullopt},
      {R"({"op":"set_auto","session":"a"})", std::nullopt},
      {R"({"op":"delete","id":"a","id":"b"})", std::nullopt},
      {R"({"op":"delete"})", std::nullopt},
      {R"({"op":"delete","id":null})", std::nullopt},
      {R"({"op":"send","to":"a"})", std::nullopt},
      {R"({"op":"send","to":null,"text":"b"})", std::nullopt},
      {R"({"op":"send","to":"a","computer":5,"text":"b"})", std::nullopt},
      {R"({"op":"inbox","session":"a","session":null})", std::nullopt},
      {R"({"op":"register","name":"a","tool":"claude"})", std::nullopt},
      {R"({"op":"register","name":"a","tool":4})", std::nullopt},
      {R"({"op":"register","name":"a"})", std::nullopt},
      {R"({"op":"ask_about","what":{"what":"nothing"},"may_answer_elsewhere":true})", std::nullopt},
      {R"({"op":"ask_about","what":{"what":"tool","tool":"x","change":"remove"},"may_answer_elsewhere":true})",
       std::nullopt},
      {R"({"op":"ask_about","what":{"what":"sharing"}})", std::nullopt},
      {R"({"op":"link_up","up":{"what":"connected"}})", std::nullopt},
      {R"({"op":"link_up","up":{"what":"connected","serial":"not a serial"}})", std::nullopt},
      {"{\"op\":\"send\",\"to\":\"a\",\"text\":\"\xC3\"}", std::nullopt},
      {"{\"op\":\"send\",\"to\":\"a\",\"text\":\"a\tb\"}", std::nullopt},
      {R"({"op":"send","to":"a","text":"\ud800"})", std::nullopt},
      {nested(128), std::nullopt},
  }, read_request);
}

// The dashed lowercase serial form reads as the same serial as kSerialText. A missing
// over_internet, read_at_ms or long_offline reads as false or empty, and "status":null reads as no
// status. An extra "held" beside "ready" is ignored. A waiting or queued state without its flag is
// refused. A refusal code may not use the object form that Tool accepts, and a text with anything
// after the reply is refused.
TEST(Replies, ReadForms) {
  using P = Reply;
  const std::string s1 = "\"" + kSerialText + "\"";
  check_reads<Reply>({
      {R"({"role":"control","reply":"welcome"})", P{P::Welcome{Role::Control}}},
      {R"({"reply":"usage","tools":[]})", P{P::Usage{{}, std::nullopt}}},
      {R"({"reply":"sent","id":"x","state":{"held":true,"kind":"ready"}})", P{P::Sent{"x", {SentState::Ready{}}}}},
      {R"({"reply":"sessions","sessions":[{"name":"a","tool":"Claude","computer":"c","serial":)" + s1 +
           R"(,"here":true,"online":false,"status":null}],"computers":[{"name":"c","serial":"0123-4567-89ab-cdef-ghjk","here":true,"connected":false}]})",
       P{P::Sessions{{SessionView{"a", Tool::Claude, "c", serial(kSerialText), true, false, false, std::nullopt}},
                     {ComputerView{"c", serial(kSerialText), true, false, false}}}}},
      {R"({"reply":"delivery","messages":[{"id":"x","from_session":"a","from_tool":"Codex","from_computer":"c","here":false,"sent_at_ms":1,"framed":"f"}],"more":false,"waiting":0,"stopped":true,"notices":[]})",
       P{P::Delivery{{DeliveredMessage{"x", "a", Tool::Codex, "c", false, false, 1, "f"}}, false, 0, true, {}}}},
      {R"({"reply":"refused","code":"nope"})", std::nullopt},
      {R"({"reply":"refused","code":{"failed":null}})", std::nullopt},
      {R"({"reply":"refused"})", std::nullopt},
      {R"({"reply":"welcome","role":"Session"})", std::nullopt},
      {R"({"reply":"welcome"})", std::nullopt},
      {R"({"reply":"hello"})", std::nullopt},
      {R"({"reply":"pong","reply":"pong"})", std::nullopt},
      {R"({"reply":"sent","id":"x","state":{"kind":"waiting"}})", std::nullopt},
      {R"({"reply":"sent","id":"x","state":{"kind":"queued"}})", std::nullopt},
      {R"({"reply":"sent","id":"x","state":{"kind":"gone"}})", std::nullopt},
      {R"({"reply":"sessions","sessions":[],"computers":[],"sessions":[]})", std::nullopt},
      {R"({"reply":"sessions","sessions":[{"name":"a"}],"computers":[]})", std::nullopt},
      {R"({"reply":"usage","tools":[],"read_at_ms":-1})", std::nullopt},
      {R"({"reply":"event","event":{"event":"ready","session":"a"}})", std::nullopt},
      {R"({"reply":"answered","yes":"true","elsewhere":false})", std::nullopt},
      {R"({"reply":"pong"} {)", std::nullopt},
  }, read_reply);
}

// long_offline is written only when it is true, and status only when it is present; all other
// members are always written.
TEST(Replies, SessionViewLeavesOutOnlyItsTwoMembers) {
  SessionView v{"a", Tool::Claude, "c", serial(kSerialText), true, true, false, std::nullopt};
  const std::string plain =
      R"({"name":"a","tool":"Claude","computer":"c","serial":")" + kSerialText + R"(","here":true,"online":true)";
  EXPECT_EQ(text_of(v), plain + "}");
  // long_offline is reset before status is set, so each expected text isolates one of the two
  // optional keys.
  v.long_offline = true;
  EXPECT_EQ(text_of(v), plain + R"(,"long_offline":true})");
  v.long_offline = false;
  v.status = SessionStatus{false, true, 0, 0};
  EXPECT_EQ(text_of(v), plain + R"(,"status":{"auto":false,"stopped":true,"waiting":0,"ready":0}})");
}

// Unknown keys are ignored, nested junk and "event_" included. needs_approval may leave out
// over_internet and paired_through_controller (both read as false) but not held.
// needs_approval_to_send and between_brokers refuse a missing over_internet. rounds above
// UINT32_MAX and a negative token are refused. A sharing ask with an extra computer key still
// reads as Sharing.
TEST(Events, ReadForms) {
  using E = BridgeEvent;
  // Adapts read_event to a text input for check_reads: a text that fails to parse is returned as
  // its parse error.
  const auto read = [](std::string_view text) {
    auto parsed = json::parse(text);
    // Both arms of the conditional must have one type, so the parse error is rewrapped as
    // std::unexpected of the same error type that read_event reports.
    return parsed ? read_event(*parsed) : std::unexpected(parsed.error());
  };
  check_reads<BridgeEvent>({
      {R"({"id":"x","zzz":[1,{"a":null}],"session":"a","event":"ready"})", E{E::Ready{"x", "a"}}},
      {R"({"event":"lagged","id":"x","event_":1})", E{E::Lagged{}}},
      {R"({"event":"needs_approval","id":"x","session":"a","from_session":"b","from_computer":"c","held":true})",
       E{E::NeedsApproval{"x", "a", "b", "c", true, false, false}}},
      {R"({"event":"app_asks","token":1,"what":{"what":"sharing","computer":"c"},"may_answer_elsewhere":true})",
       E{E::AppAsks{1, AppAsk{AppAsk::Sharing{}}, true}}},
      {R"({"event":"app_asks","token":1,"what":{"what":"tool","tool":"Claude Code 2","change":"update"},"may_answer_elsewhere":true})",
       E{E::AppAsks{1, AppAsk{AppAsk::Tool{"Claude Code 2", ToolChange::Update}}, true}}},
      {R"({"event":"computer_unpaired","serial":"0123-4567-89ab-cdef-ghjk"})",
       E{E::ComputerUnpaired{serial(kSerialText)}}},
      // Refused.
      {R"({"event":"ready","id":"x","session":"a","session":"b"})", std::nullopt},
      {R"({"event":"ready","id":"x"})", std::nullopt},
      {R"({"event":"ready","id":"x","session":null})", std::nullopt},
      {R"({"event":"ready","id":"x","session":"a","event":"ready"})", std::nullopt},
      {R"({"id":"x","session":"a"})", std::nullopt},
      {R"({"event":"Ready","id":"x","session":"a"})", std::nullopt},
      {R"({"event":3})", std::nullopt},
      {R"(["ready","x","a"])", std::nullopt},
      {R"({"event":"needs_approval","id":"x","session":"a","from_session":"b","from_computer":"c"})", std::nullopt},
      {R"({"event":"needs_approval_to_send","id":"x","from_session":"a","to_session":"b","to_computer":"c"})",
       std::nullopt},
      {R"({"event":"between_brokers","from":")" + kSerialText + R"(","body":"b"})", std::nullopt},
      {R"({"event":"loop_stopped","session":"a","with":"b","rounds":4294967296})", std::nullopt},
      {R"({"event":"app_asks","token":-1,"what":{"what":"sharing"},"may_answer_elsewhere":true})", std::nullopt},
      {R"({"event":"app_asks","token":1,"what":{"what":"unknown"},"may_answer_elsewhere":true})", std::nullopt},
      {R"({"event":"app_asks","token":1,"what":{"what":"tool","tool":"x","change":"Connect"},"may_answer_elsewhere":true})",
       std::nullopt},
      {R"({"event":"app_asks","token":1,"what":{"what":"internet_window","computer":"c","minutes":-5},"may_answer_elsewhere":true})",
       std::nullopt},
      {R"({"event":"person_asked","question":{"what":"approve","id":"x"}})", std::nullopt},
      {R"({"event":"dropped","id":"x","from_session":"a","to_session":"b","reason":"lost"})", std::nullopt},
      {R"({"event":"computer_unpaired","serial":"ABC"})", std::nullopt},
  }, read);
}

}  // namespace
}  // namespace bridge::protocol
