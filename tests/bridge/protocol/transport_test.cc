/*
 * Tests the byte-to-line reader, the hello parsers and writers, and token-to-role matching, each
 * driven from tables of cases. For line reads, a scripted byte source stands in for the pipe and
 * replays fixed chunks or failures. A LineReader drains it through read_all, and the test compares
 * the resulting sequence of LineRead outcomes. The hello tests pass each raw line to a parser and
 * check both whether it is accepted and what value comes out.
 */
#include "bridge/protocol/transport.h"

#include "bridge/local/local.h"
#include "bridge/protocol/protocol.h"
#include "support/line_reads.h"

#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/write.hpp>

namespace bridge::transport {
namespace {

using testing_support::kEnd;
using testing_support::kTooLong;
using testing_support::line;
using testing_support::read_all;
using testing_support::run_read;

// The error every failing Step returns. kFailed is the outcome a reader is expected to report once
// that error reaches it.
const IoError kBroken = platform::io_error(platform::IoKind::Other, "the pipe broke");
const LineRead kFailed{LineRead::Failed{kBroken}};

// One read of the scripted pipe: some bytes, or a failure.
struct Step {
  std::string bytes;
  // When set, the step's bytes are ignored and the read returns kBroken instead.
  bool fails = false;
};

// A pipe that hands out its steps in order, each at most as much as the
// reader's buffer takes, then reports the end of the input for ever.
class ScriptedSource final : public ByteSource {
 public:
  explicit ScriptedSource(std::vector<Step> steps) : steps_(steps.begin(), steps.end()) {}

  // Copies no more than `into` holds, and keeps the rest of the step for later reads. For example,
  // "abcde" read into a one-byte buffer takes five reads. A failing step is popped before it
  // returns, so the next read moves on. Once the steps run out, every read returns 0, which is the
  // end of input.
  asio::awaitable<std::expected<std::size_t, IoError>> read_some(std::span<char> into) override {
    ++reads;
    if (steps_.empty()) co_return std::size_t{0};
    Step& step = steps_.front();
    if (step.fails) {
      steps_.pop_front();
      co_return std::unexpected(kBroken);
    }
    const std::size_t n = std::min(into.size(), step.bytes.size());
    step.bytes.copy(into.data(), n);
    step.bytes.erase(0, n);
    if (step.bytes.empty()) steps_.pop_front();
    co_return n;
  }

  // Counts every call, including those at the end of input, so a test can tell whether a line came
  // from the reader's buffer or from a new read.
  int reads = 0;

 private:
  std::deque<Step> steps_;
};

// A local overload that gives each call its own io_context. The test tables then need only the
// reader and the cap.
std::vector<LineRead> read_all(LineReader& reader, std::size_t cap) {
  asio::io_context io;
  return read_all(io, reader, cap);
}

struct LineCase {
  const char* name;
  std::vector<Step> steps;
  std::size_t cap;
  std::vector<LineRead> expected;
  // Cases that set this to 1 make the reader fetch a single byte per read, even when a step holds
  // more.
  std::size_t buffer_size = LineReader::kDefaultBufferSize;
};

// The cap counts a line's bytes without its "\n", but with a "\r": "abc\r" is four bytes, so a cap
// of 3 reports it as too long. A too-long line produces one kTooLong, and reading goes on at the
// next line. A failed read reports only kFailed, and drops any partial or over-long line held so
// far.
TEST(ReadLine, Outcomes) {
  const LineCase cases[] = {
      {"two lines", {{"abc\ndef\n"}}, 16, {line("abc"), line("def"), kEnd}},
      {"last line without a line end", {{"abc"}}, 16, {line("abc"), kEnd}},
      {"empty input", {}, 16, {kEnd}},
      {"empty line", {{"\n"}}, 16, {line(""), kEnd}},
      {"exactly the cap", {{"abcd\nxy\n"}}, 4, {line("abcd"), line("xy"), kEnd}},
      {"one byte over the cap", {{"abcde\nxy\n"}}, 4, {kTooLong, line("xy"), kEnd}},
      {"over-long last line without a line end", {{"abcde"}}, 4, {kTooLong, kEnd}},
      {"cap passed in a later read", {{"abc"}, {"de"}, {"f\nok\n"}}, 4, {kTooLong, line("ok"), kEnd}},
      {"cap passed, then more reads of the same line", {{"abcdef"}, {"ghij"}, {"kl\nok"}}, 4,
       {kTooLong, line("ok"), kEnd}},
      {"line split over many reads", {{"a"}, {"b"}, {"c\nd"}, {"ef"}, {"\n"}}, 16, {line("abc"), line("def"), kEnd}},
      {"several lines in one read", {{"a\nb\n\nc\n"}}, 16, {line("a"), line("b"), line(""), line("c"), kEnd}},
      {"a one-byte buffer", {{"abc\nde\n"}}, 16, {line("abc"), line("de"), kEnd}, 1},
      {"a one-byte buffer, over the cap", {{"abcde\nxy\n"}}, 4, {kTooLong, line("xy"), kEnd}, 1},
      {"carriage return counts against the cap", {{"abc\r\n"}}, 3, {kTooLong, kEnd}},
      {"carriage return stays in the line", {{"abc\r\n"}}, 4, {line("abc\r"), kEnd}},
      {"read error drops a partial line", {{"ok\nab"}, {"", true}}, 16, {line("ok"), kFailed}},
      {"read error inside an over-long line", {{"abcdef"}, {"", true}}, 4, {kFailed}},
      {"read error before any byte", {{"", true}}, 16, {kFailed}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSource source(c.steps);
    LineReader reader(source, c.buffer_size);
    EXPECT_EQ(read_all(reader, c.cap), c.expected);
  }
}

// The input is 58 bytes, and "second line\r" is exactly the cap of 12. Cutting the input into
// pieces of 1 to 7 bytes must give the same outcomes as one read. This is what shows that a line
// boundary or the cap falling mid-read changes nothing.
TEST(ReadLine, SplitReadsGiveTheSameLinesAsOneRead) {
  const std::string input = "first\n\nsecond line\r\n" + std::string(40, 'x') + "\nlast";
  const std::size_t cap = 12;
  ScriptedSource whole_source({{input}});
  LineReader whole_reader(whole_source);
  const auto whole = read_all(whole_reader, cap);
  ASSERT_EQ(whole, (std::vector<LineRead>{line("first"), line(""), line("second line\r"), kTooLong, line("last"),
                                          kEnd}));
  for (std::size_t piece = 1; piece <= 7; ++piece) {
    SCOPED_TRACE(piece);
    std::vector<Step> steps;
    for (std::size_t i = 0; i < input.size(); i += piece) steps.push_back({input.substr(i, piece)});
    ScriptedSource source(steps);
    LineReader reader(source);
    EXPECT_EQ(read_all(reader, cap), whole);
  }
}

// 100 steps of ten bytes, then the "\n", make a line of exactly 1000 bytes. The capacity check
// shows the stored line was never allowed to grow past the cap.
TEST(ReadLine, KeepsNoMoreThanTheCapOfALine) {
  // A line of exactly the cap, arriving ten bytes a read: the line's storage
  // never grows past the cap.
  const std::size_t cap = 1000;
  std::vector<Step> steps;
  for (std::size_t i = 0; i < cap; i += 10) steps.push_back({std::string(10, 'a')});
  steps.push_back({"\n"});
  ScriptedSource source(steps);
  LineReader reader(source);
  asio::io_context io;
  const LineRead r = run_read(io, reader, cap);
  const auto* l = std::get_if<LineRead::Line>(&r.outcome);
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->bytes.size(), cap);
  EXPECT_LE(l->bytes.capacity(), cap);
}

// The first read takes "hello\n" and keeps the 5 bytes "rest\n" in its buffer. The second line
// then comes out with no further call to the source.
TEST(ReadLine, LeavesTheNextLineBuffered) {
  ScriptedSource source({{"hello\nrest\n"}});
  LineReader reader(source);
  asio::io_context io;
  EXPECT_EQ(run_read(io, reader, 16), line("hello"));
  EXPECT_EQ(reader.buffered(), 5u);
  EXPECT_EQ(source.reads, 1);
  EXPECT_EQ(run_read(io, reader, 16), line("rest"));
  EXPECT_EQ(source.reads, 1);
}


template <class T>
struct HelloCase {
  std::string_view line;
  std::optional<T> hello;  // nothing: the line is no hello
};

// Checks acceptance first and stops at a mismatch, so the value is compared only when both sides
// hold one.
template <class T, class Parse>
void check_hellos(const std::vector<HelloCase<T>>& cases, Parse parse) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto h = parse(c.line);
    ASSERT_EQ(h.has_value(), c.hello.has_value());
    if (h) {
      EXPECT_EQ(*h, *c.hello);
    }
  }
}

TEST(Hello, Parse) {
  using protocol::Hello;
  check_hellos<Hello>({
      {R"({"token":"abc"})", Hello{"abc"}},
      {R"({"token":""})", Hello{""}},
      {R"({"x":[1,{"y":null}],"token":"abc","z":false})", Hello{"abc"}},
      {R"({"token":"abc"}   )", Hello{"abc"}},
      {"{\"token\":\"abc\"}\r", Hello{"abc"}},
      {" \t{\"token\":\"abc\"}\r\n", Hello{"abc"}},
      {R"(["abc"])", Hello{"abc"}},
      {R"({"token":"a\u0062c"})", Hello{"abc"}},
      {R"({"token":"abc"}x)", std::nullopt},
      {R"({"token":"abc"}{})", std::nullopt},
      {R"({"token":"abc","token":"abc"})", std::nullopt},
      {R"({"Token":"abc"})", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"token":5})", std::nullopt},
      {R"({"token":null})", std::nullopt},
      {R"([])", std::nullopt},
      {R"(["abc","def"])", std::nullopt},
      {R"("abc")", std::nullopt},
      {"", std::nullopt},
  }, protocol::parse_hello);
}

// The writers emit compact JSON with no spaces, and escape quotes inside the token.
TEST(Hello, WritersGiveTheExactLines) {
  EXPECT_EQ(protocol::write_hello({"a\"b"}), R"({"token":"a\"b"})");
  EXPECT_EQ(protocol::write_walled_hello({protocol::Role::Session}), R"({"role":"session"})");
  EXPECT_EQ(protocol::write_walled_hello({protocol::Role::Control}), R"({"role":"control"})");
}

// Stricter than Hello: any member besides "role" is refused, whether it comes before or after. The
// role may also be written as a one-key object with a null value, or wrapped in a one-element
// array. Role names match case-sensitively.
TEST(WalledHello, Parse) {
  using protocol::Role;
  using W = protocol::WalledHello;
  check_hellos<W>({
      {R"({"role":"session"})", W{Role::Session}},
      {R"({"role":"control"})", W{Role::Control}},
      {"{\"role\":\"control\"} \r\n", W{Role::Control}},
      {R"({"role":{"session":null}})", W{Role::Session}},
      {R"(["control"])", W{Role::Control}},
      {R"([{"control":null}])", W{Role::Control}},
      {R"({"role":"Session"})", std::nullopt},
      {R"({"role":"admin"})", std::nullopt},
      {R"({"role":"session","x":1})", std::nullopt},
      {R"({"x":null,"role":"session"})", std::nullopt},
      {R"({"role":"session","role":"session"})", std::nullopt},
      {R"({"role":{"session":{}}})", std::nullopt},
      {R"({"role":{"session":null,"control":null}})", std::nullopt},
      {R"({"role":0})", std::nullopt},
      {R"({})", std::nullopt},
      {R"(["session","control"])", std::nullopt},
      {R"({"role":"session"}x)", std::nullopt},
  }, protocol::parse_walled_hello);
}

// The two 64-character tokens differ only in their last character. A match needs the whole token:
// a changed first character, a shortened or lengthened token, an empty one or an uppercased one
// each give no role. An unterminated object or a bare token is not a hello, so neither matches
// either.
TEST(RoleForToken, MatchesInFull) {
  using protocol::Role;
  const std::string session(64, 'a');
  const std::string control = std::string(63, 'a') + "b";
  auto hello = [](std::string_view token) { return "{\"token\":\"" + std::string(token) + "\"}"; };
  struct Case {
    std::string line;
    std::optional<Role> role;
  };
  const Case cases[] = {
      {hello(session), Role::Session},
      {hello(control), Role::Control},
      {"[\"" + control + "\"]", Role::Control},
      {hello("b" + session.substr(1)), std::nullopt},
      {hello(session.substr(0, 63)), std::nullopt},
      {hello(session + "a"), std::nullopt},
      {hello(""), std::nullopt},
      {hello(std::string(64, 'A')), std::nullopt},
      {"{\"token\":\"" + session + "\"", std::nullopt},
      {session, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(local::role_for_token(c.line, session, control), c.role);
  }
}

}  // namespace
}  // namespace bridge::transport
