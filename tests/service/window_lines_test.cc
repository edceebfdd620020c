/*
 * Tests the consent window's line protocol: parse_consent_hello reads the window's first line and
 * must give back its nonce, parse_consent_request reads each later line into a Next, Answer or
 * Problem request, and write_consent_reply turns a reply into one JSON line. Each parser table
 * runs its lines one at a time and checks first whether the line parsed, then the value it gave.
 * The reply tests either compare the exact bytes, which pins member order and escaping, or parse
 * the output again with json::parse so that only the values are compared.
 */
#include "service/window_lines.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace host {
namespace {

using Request = ConsentRequest;

// Nested arrays `depth` levels deep, as the value of an ignored member.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(ConsentHello, Table) {
  struct Case {
    std::string line;
    std::optional<std::string> nonce;  // none: invalid
  };
  // The accepted forms are an object whose only member is a string "nonce", or an array holding
  // exactly one string. Whitespace around the line, including a trailing carriage return, is
  // skipped. Anything after the value, any extra or repeated member, a non-string nonce, an empty
  // container and an empty line are all rejected.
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
    // ASSERT returns from the whole test, so the first case that disagrees ends the loop. The
    // parser's error message is printed only when a line that should pass was rejected.
    ASSERT_EQ(hello.has_value(), c.nonce.has_value()) << (hello ? "" : hello.error().message);
    if (hello) {
      EXPECT_EQ(hello->nonce, *c.nonce);
    }
  }
}

TEST(ConsentRequestLine, Table) {
  using Answer = Request::Answer;
  using Problem = Request::Problem;
  struct Case {
    std::string line;
    std::optional<Request> request;  // none: invalid
  };
  // The op tag may stand anywhere in the object, and members an op does not use are ignored. A
  // member repeated even with the same value is rejected, op names are case-sensitive, and a
  // second JSON value after the first fails the line. The two nested() cases mark the depth
  // boundary: 127 nested arrays inside the object still parse, 128 do not.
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

TEST(ConsentReplyLine, ExactBytes) {
  // The fields are assigned in a different order from the expected output, so the comparison shows
  // the writer's own order: id, to_session, from_session, from_tool, from_computer, here,
  // headline, text.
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
  // The newline and the quotes in the text must come out escaped as \n and \", and the tool is
  // written by its name, "Codex".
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
  // Each row is 9 characters: "é" (two bytes, one character), then "bcdefgh", then a newline.
  // Fifty rows make 450 characters, which is over the limit.
  for (int i = 0; i < 50; ++i) headline += "\xC3\xA9" "bcdefgh\n";  // 9 characters a row, 450 in all
  ConsentQuestion q;
  // A zero-width space lies beyond the limit, so it must be dropped together with the rest of the
  // tail.
  q.headline = headline + "\u200B";
  q.text = "a\nb";
  auto line = write_consent_reply({ConsentReply::Show{q}});
  // The output is parsed again so the headline can be compared without its JSON escaping.
  auto parsed = json::parse(line);
  ASSERT_TRUE(parsed);
  const json::Value* shown = parsed->find("question");
  ASSERT_NE(shown, nullptr);
  std::string expected;
  // The newlines become spaces. 44 full rows make 396 characters, and "ébcd" adds 4 more, giving
  // 400. The cut therefore counts characters, not bytes, since "é" counts once.
  for (int i = 0; i < 44; ++i) expected += "\xC3\xA9" "bcdefgh ";
  expected += "\xC3\xA9" "bcd";
  EXPECT_EQ(shown->find("headline")->string, expected);
  // Only the headline is flattened; the text keeps its line break.
  EXPECT_EQ(shown->find("text")->string, "a\nb");
}

}  // namespace
}  // namespace host
