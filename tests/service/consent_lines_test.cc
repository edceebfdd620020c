/*
 * Checks the consent line protocol and its helpers: parsing hello and request lines, the exact
 * bytes of reply lines and the cut of a long headline, reading, writing, saving and loading the
 * remembered `FilesFrom` set, random hex ids, and `next_event_or_tick`, which waits on broadcast
 * bridge events and an `Interval` and returns whichever is ready. The parsers return an expected
 * value whose error carries a message, which the table tests print when a case fails.
 */
#include "service/consent_lines.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/async_runtime.h"
#include "platform/fs.h"
#include "support/fake_random.h"
#include "support/temp_dir.h"

namespace host {
namespace {

using bridge::protocol::BridgeEvent;
using Request = ConsentRequest;

// Nested arrays `depth` levels deep, as the value of an ignored member.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A hello is either an object whose only member is a string `nonce` or a one-element array holding
// a string; whitespace around it, `\r` included, is allowed, but trailing text, extra or repeated
// members and other types are rejected.
TEST(ConsentHello, Table) {
  struct Case {
    std::string line;
    std::optional<std::string> nonce;  // none: invalid
  };
  const std::vector<Case> cases = {
      {R"({"nonce":"0123abc"})", "0123abc"},
      {R"({"nonce":"not hex at all"})", "not hex at all"},  // the form is not examined
      {" {\"nonce\":\"n\"}  \r", "n"},
      {R"(["n"])", "n"},
      {R"({"nonce":"n"}x)", std::nullopt},
      {R"({"nonce":"n","id":"x"})", std::nullopt},
      {R"({"id":"x","nonce":"n"})", std::nullopt},
      {R"({"nonce":"n","nonce":"n"})", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"nonce":1})", std::nullopt},
      {R"({"nonce":null})", std::nullopt},
      {R"([])", std::nullopt},
      {R"(["n","m"])", std::nullopt},
      {R"([1])", std::nullopt},
      {R"("n")", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto hello = parse_consent_hello(c.line);
    // The parser's error message is printed when validity does not match.
    ASSERT_EQ(hello.has_value(), c.nonce.has_value()) << (hello ? "" : hello.error().message);
    if (hello) {
      EXPECT_EQ(hello->nonce, *c.nonce);
    }
  }
}

// The op tag decides which members are read, may stand anywhere, and is case-sensitive. Members
// the op does not use are ignored, but a member named twice fails the line. Under the object, 127
// nested arrays parse and 128 do not.
TEST(ConsentRequestLine, Table) {
  using Answer = Request::Answer;
  using Problem = Request::Problem;
  struct Case {
    std::string line;
    std::optional<Request> request;  // none: invalid
  };
  const std::vector<Case> cases = {
      {R"({"op":"next"})", Request{Request::Next{}}},
      {R"({"op":"next","id":"q"})", Request{Request::Next{}}},  // members the op has not are ignored
      {R"({"op":"answer","id":"q","yes":true})", Request{Answer{"q", true}}},
      {R"({"yes":false,"id":"q","op":"answer"})", Request{Answer{"q", false}}},  // the tag may stand last
      {R"({"op":"problem","what":"wrong_account"})", Request{Problem{ProblemKind::WrongAccount}}},
      {R"({"op":"problem","what":"too_low"})", Request{Problem{ProblemKind::TooLow}}},
      {R"({"op":"problem","what":"no_ui_access"})", Request{Problem{ProblemKind::NoUiAccess}}},
      {R"({"op":"problem","what":"privileges"})", Request{Problem{ProblemKind::Privileges}}},
      {"{\"op\":\"next\"}\t\r\n ", Request{Request::Next{}}},
      {R"({"op":"next","deep":)" + nested(127) + "}", Request{Request::Next{}}},
      // Invalid lines.
      {R"({"op":"next","deep":)" + nested(128) + "}", std::nullopt},
      {R"({"op":"answer","id":"q"})", std::nullopt},
      {R"({"op":"answer","id":"q","yes":"true"})", std::nullopt},
      {R"({"op":"answer","id":7,"yes":true})", std::nullopt},
      {R"({"op":"answer","id":"q","yes":true,"id":"r"})", std::nullopt},
      {R"({"op":"next","x":1,"x":1})", std::nullopt},  // any member named twice
      {R"({"op":"next","op":"next"})", std::nullopt},
      {R"({"op":"again"})", std::nullopt},
      {R"({"op":"Next"})", std::nullopt},
      {R"({"op":"stop"})", std::nullopt},
      {R"({"op":1})", std::nullopt},
      {R"({"id":"q"})", std::nullopt},
      {R"({"op":"problem","what":"other"})", std::nullopt},
      {R"({"op":"problem"})", std::nullopt},
      {R"(["next"])", std::nullopt},
      {R"({"op":"next"} {})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto request = parse_consent_request(c.line);
    ASSERT_EQ(request.has_value(), c.request.has_value()) << (request ? "" : request.error().message);
    if (request) {
      EXPECT_EQ(*request, *c.request);
    }
  }
}

// The writer's member order is id, to_session, from_session, from_tool, from_computer, here,
// headline, text; the tool is written by name, and line breaks and quotes in strings are escaped.
TEST(ConsentReplyLine, ExactBytes) {
  ConsentQuestion q;
  // Filled out of order: the writer's order is fixed.
  q.text = "line one\nline \"two\"";
  q.here = false;
  q.headline = "Pass it on?";
  q.from_computer = "PC-2";
  q.from_tool = bridge::records::Tool::Codex;
  q.from_session = "b";
  q.to_session = "a";
  q.id = "0123456789abcdef0123456789abcdef";
  EXPECT_EQ(write_consent_reply({ConsentReply::Show{q}}),
            R"({"reply":"show","question":{"id":"0123456789abcdef0123456789abcdef","to_session":"a",)"
            R"("from_session":"b","from_tool":"Codex","from_computer":"PC-2","here":false,)"
            R"("headline":"Pass it on?","text":"line one\nline \"two\""}})");
  EXPECT_EQ(write_consent_reply({ConsentReply::Nothing{}}), R"({"reply":"nothing"})");
  EXPECT_EQ(write_consent_reply({ConsentReply::Done{}}), R"({"reply":"done"})");
  EXPECT_EQ(write_consent_reply({ConsentReply::Refused{}}), R"({"reply":"refused"})");
}

// The window gets at most 400 characters of headline, on one line; the text
// under it keeps its line breaks.
TEST(ConsentReplyLine, HeadlineCutForTheWindow) {
  std::string headline;
  // Each row is nine characters, the leading two bytes being one character, and ends in a line
  // break: 50 rows make 450.
  for (int i = 0; i < 50; ++i) headline += "\xC3\xA9" "bcdefgh\n";  // 9 characters a row, 450 in all
  ConsentQuestion q;
  q.headline = headline + "\u200B";
  q.text = "a\nb";
  auto line = write_consent_reply({ConsentReply::Show{q}});
  auto parsed = json::parse(line);
  ASSERT_TRUE(parsed);
  const json::Value* shown = parsed->find("question");
  ASSERT_NE(shown, nullptr);
  std::string expected;
  // The cut keeps 400 characters: 44 full rows, with line breaks turned to spaces, make 396, and
  // four more characters of the 45th row make 400. The character added after the rows is past the
  // cut.
  for (int i = 0; i < 44; ++i) expected += "\xC3\xA9" "bcdefgh ";
  expected += "\xC3\xA9" "bcd";
  EXPECT_EQ(shown->find("headline")->string, expected);
  EXPECT_EQ(shown->find("text")->string, "a\nb");
}

// A JSON array of strings is read into a sorted set without duplicates, and any string is kept as
// given. Objects, non-string elements, unclosed or trailing input and empty input are errors.
TEST(FilesFrom, ReadTable) {
  struct Case {
    std::string bytes;
    std::optional<FilesFrom> set;  // none: an error
  };
  const std::vector<Case> cases = {
      {R"(["B","A","A"])", FilesFrom{"A", "B"}},
      {" [ ] \n", FilesFrom{}},
      {R"(["0123-4567-89AB-CDEF-GHJK","anything"])", FilesFrom{"0123-4567-89AB-CDEF-GHJK", "anything"}},
      {R"({"A":"B"})", std::nullopt},
      {R"(["A",1])", std::nullopt},
      {R"(["A",null])", std::nullopt},
      {R"(["A")", std::nullopt},
      {R"(["A"] x)", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto set = parse_files_from(c.bytes);
    ASSERT_EQ(set.has_value(), c.set.has_value());
    if (set) {
      EXPECT_EQ(*set, *c.set);
    }
  }
}

TEST(FilesFrom, WrittenSortedWithoutLineEnd) {
  // An empty set is "[]", with no line end after it.
  EXPECT_EQ(write_files_from({}), "[]");
  EXPECT_EQ(write_files_from({"B", "A", "a\"b"}), R"(["A","B","a\"b"])");
}

TEST(FilesFrom, SavedAndLoaded) {
  testing_support::TempDir dir;
  // A missing file reads as an empty set.
  EXPECT_EQ(load_files_from(dir.path()), FilesFrom{});  // missing

  save_files_from({"BBBB-0000-0000-0000-0000", "AAAA-0000-0000-0000-0000"}, dir.path());
  auto bytes = platform::fs::read_file(dir / "files-from.json");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, R"(["AAAA-0000-0000-0000-0000","BBBB-0000-0000-0000-0000"])");
  // No `files-from.tmp` remains after the save.
  EXPECT_FALSE(platform::fs::exists(dir / "files-from.tmp"));
  EXPECT_EQ(load_files_from(dir.path()), (FilesFrom{"AAAA-0000-0000-0000-0000", "BBBB-0000-0000-0000-0000"}));
}

// A damaged file reads as nothing remembered, and is kept aside so that the
// next save does not destroy what the person may still want back.
TEST(FilesFrom, DamagedFileReadsEmptyAndIsKept) {
  testing_support::TempDir dir;
  ASSERT_TRUE(platform::fs::write_file(dir / "files-from.json", R"({"not":"a list"})"));
  EXPECT_EQ(load_files_from(dir.path()), FilesFrom{});
  auto kept = platform::fs::read_file(dir / "files-from.damaged");
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, R"({"not":"a list"})");

  save_files_from({"A"}, dir.path());
  EXPECT_EQ(load_files_from(dir.path()), FilesFrom{"A"});
}

// Reading a folder gives an empty set; the save afterwards must return without aborting the test.
TEST(FilesFrom, UnreadableFileReadsEmpty) {
  testing_support::TempDir dir;
  ASSERT_TRUE(platform::fs::create_dirs(dir / "files-from.json"));  // a folder in its place
  EXPECT_EQ(load_files_from(dir.path()), FilesFrom{});
  save_files_from({"A"}, dir.path());  // fails, silently
}

// Each of 100 ids is 32 lowercase hex digits, and all 100 differ.
TEST(RandomHexId, ThirtyTwoLowercaseHexDifferentEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto id = random_hex_id();
    ASSERT_TRUE(id);
    ASSERT_EQ(id->size(), 32u);
    EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos) << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 100u);

  testing_support::FakeRandom fake(0xF0);
  // The fake source yields bytes counting up from 0xF0, each written as two lowercase hex digits
  // in order: f0, f1, up to ff.
  EXPECT_EQ(random_hex_id(fake), "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
}

// The error keeps kind Other and code 38, and the message is built from the code, not from the
// "random source" context.
TEST(RandomHexId, FailingSourceGivesTheOsErrorText) {
  testing_support::FakeRandom fake;
  fake.fail_with(platform::io_error_from_errno(38, "random source"));
  auto id = random_hex_id(fake);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().kind, platform::IoKind::Other);
  EXPECT_EQ(id.error().code, 38);
  EXPECT_EQ(id.error().message, "OS Error: 38");
}

// ---------------------------------------------------------------------------

using bridge::async::BroadcastSender;
using bridge::async::Interval;
using bridge::async::testing::Runtime;
using namespace std::chrono_literals;

// A `Ready` event whose first field is the given id; the tests compare events by value.
BridgeEvent ready_event(std::string id) { return BridgeEvent{BridgeEvent::Ready{std::move(id), "a"}}; }

// Index 0 of the result is an event and index 3 a tick: the first two calls return one of each in
// either order, and the third waits until the timer sends the second event.
TEST(NextEventOrTick, TakesWhatComesAndLeavesTheRest) {
  Runtime rt;
  auto kinds = rt.run([]() -> asio::awaitable<std::vector<std::size_t>> {
    BroadcastSender<BridgeEvent> sender(4);
    auto events = sender.subscribe();
    Interval interval(co_await asio::this_coro::executor, 1h);
    std::vector<std::size_t> got;
    // The first tick is due at once; an event is there too. Each is taken
    // once, in either order; then nothing is ready until the next event.
    sender.send(ready_event("1"));
    got.push_back((co_await next_event_or_tick(events, interval)).index());
    got.push_back((co_await next_event_or_tick(events, interval)).index());
    // Nothing ready: the wait ends when an event comes.
    asio::steady_timer later(co_await asio::this_coro::executor, 20ms);
    later.async_wait([&](std::error_code) { sender.send(ready_event("2")); });
    auto next = co_await next_event_or_tick(events, interval);
    got.push_back(next.index());
    co_return got;
  }());
  ASSERT_TRUE(kinds);
  EXPECT_EQ(std::multiset<std::size_t>((*kinds).begin(), (*kinds).begin() + 2), (std::multiset<std::size_t>{0, 3}));
  EXPECT_EQ((*kinds)[2], 0u);
}

// The sender holds two events, so the third send pushes out the oldest and the reader first sees
// `Lagged{1}`, then the two kept events, then `Closed` once the only sender is destroyed.
TEST(NextEventOrTick, ReportsLagAndClose) {
  Runtime rt;
  auto results = rt.run([]() -> asio::awaitable<std::vector<EventOrTick>> {
    std::optional<BroadcastSender<BridgeEvent>> sender(std::in_place, 2);
    auto events = sender->subscribe();
    Interval interval(co_await asio::this_coro::executor, 1h);
    // Takes the tick that is due at once, so no tick interferes for an hour.
    interval.try_tick();  // no tick due for an hour
    for (int i = 0; i < 3; ++i) sender->send(ready_event(std::to_string(i)));
    sender.reset();
    std::vector<EventOrTick> got;
    for (int i = 0; i < 4; ++i) got.push_back(co_await next_event_or_tick(events, interval));
    co_return got;
  }());
  ASSERT_TRUE(results);
  const std::vector<EventOrTick> expected = {bridge::async::Lagged{1}, ready_event("1"), ready_event("2"),
                                             bridge::async::Closed{}};
  EXPECT_EQ(*results, expected);
}

// When both sources are ready, each is taken first about half the time.
TEST(NextEventOrTick, BothReadyEitherMayComeFirst) {
  // One thread, so order comes from the choice inside `next_event_or_tick`, not from thread
  // scheduling.
  Runtime rt(1);
  auto firsts = rt.run([]() -> asio::awaitable<std::vector<std::size_t>> {
    BroadcastSender<BridgeEvent> sender(4);
    auto events = sender.subscribe();
    std::vector<std::size_t> got;
    for (int i = 0; i < 64; ++i) {
      // A fresh interval each round makes its first tick due at once, alongside the event just
      // sent.
      Interval interval(co_await asio::this_coro::executor, 1h);  // due at once
      sender.send(ready_event("x"));
      got.push_back((co_await next_event_or_tick(events, interval)).index());
      co_await next_event_or_tick(events, interval);  // the other one
    }
    co_return got;
  }());
  ASSERT_TRUE(firsts);
  const auto events_first = std::count(firsts->begin(), firsts->end(), 0u);
  // If each source were first half the time, all 64 rounds would go one way with probability 2 in
  // 2^64.
  EXPECT_GT(events_first, 0);
  EXPECT_LT(events_first, 64);
}

}  // namespace
}  // namespace host
