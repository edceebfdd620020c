/*
 * Tests the JSON layer in stages. parse builds a Value tree and refuses anything outside strict
 * JSON or nested past a depth limit. decode and Record then read typed fields from that tree,
 * read_unit_variant and read_tag pick names out of it, and the writers turn values back into text
 * in compact or ASCII-sorted style. Parsed objects keep members in source order, duplicates
 * included, so what to do with a repeated name is left to Record. Each number gets the type
 * Unsigned, Signed or Float by its form and range, and decode checks that type against the target.
 */
#include "bridge/util/json.h"

#include <gtest/gtest.h>

#include <array>

namespace bridge::json {
namespace {

using namespace std::string_view_literals;

struct ParseCase {
  std::string_view input;
  bool accepted;
  // The limit is 128 unless a case sets it. The nested cases show that a limit of n accepts n
  // levels of brackets and refuses n + 1.
  int max_depth = 128;
};

TEST(JsonParse, AcceptsAndRefuses) {
  // A UTF-8 byte order mark before the document is refused.
  const std::string bom_doc = "\xEF\xBB\xBF{}";
  const std::string nested127 = std::string(127, '[') + std::string(127, ']');
  const std::string nested128 = std::string(128, '[') + std::string(128, ']');
  const ParseCase cases[] = {
      {"{}", true},
      {" \t\r\n{} \t\r\n", true},
      {"{\"a\":1,\"a\":2}", true},  // duplicates are the typed reader's decision
      {"[1,2.5,-3,true,false,null,\"x\"]", true},
      {"\"\\ud83d\\ude00\"", true},    // a surrogate pair
      {"\"\xC3\xA9\"", true},          // é as UTF-8
      {"", false},
      {"   ", false},
      {"{} x", false},
      {"{}{}", false},
      {"{} \f", false},                // form feed is not JSON white space
      {bom_doc, false},
      {"{\"a\":1,}", false},
      {"[1,]", false},
      {"'a'", false},
      {"\"\\ud800\"", false},          // lone high surrogate
      {"\"\\udc00\"", false},          // lone low surrogate
      {"\"\xC3\"", false},             // truncated UTF-8
      {"\"\xED\xA0\x80\"", false},     // a surrogate encoded in UTF-8
      {"\"\xC0\xAF\"", false},         // overlong encoding
      {"\"a\tb\"", false},             // raw control character in a string
      {"01", false},
      {"{\"a\" 1}", false},
      {"nul", false},
      // The library's lexer reads a NUL byte as the end of the input; a NUL
      // outside a string must not hide what follows it.
      {"{}\0"sv, false},
      {"{} \0 x"sv, false},
      {"{\"op\":\"ping\"}\0{\"op\":\"delete\",\"id\":\"x\"}"sv, false},
      {"\0{}"sv, false},
      {"\"a\0b\""sv, false},              // raw NUL in a string
      {"\"a\\u0000b\"", true},             // escaped NUL in a string
      {"\"\\/\\b\\f\\n\\r\\t\\\"\\\\\"", true},  // every short escape
      {"\"\\x\"", false},             // no such escape
      {"\"\\u12\"", false},           // a \u escape cut short
      {"\"\\ud800\\u0041\"", false},  // a high surrogate before no low one
      {"\"abc", false},               // the string never ends
      {"\"\xF4\x90\x80\x80\"", false},  // past U+10FFFF
      {"\"\xF0\x90\x80\x80\"", true},   // U+10000
      {"1.", false},
      {".5", false},
      {"+1", false},
      {"1e", false},
      {"-", false},
      {"1e400", false},               // too large for a double
      {"[tru]", false},
      {nested127, true, 127},
      {nested128, false, 127},
      {nested128, true, 128},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.input.substr(0, 40)));
    // Only the depth limit is set; other options keep their defaults.
    auto r = parse(c.input, {.max_depth = c.max_depth});
    EXPECT_EQ(r.has_value(), c.accepted) << (r ? "" : r.error().message);
  }
}

TEST(JsonParse, NumberKinds) {
  struct Case {
    std::string_view input;
    Type type;
  };
  // An integer with no fraction or exponent is Unsigned up to 18446744073709551615 and Signed down
  // to -9223372036854775808, and -0 is Signed. One past either end, or any fraction or exponent,
  // makes the number a Float.
  const Case cases[] = {
      {"0", Type::Unsigned},
      {"18446744073709551615", Type::Unsigned},
      {"18446744073709551616", Type::Float},  // past the 64-bit range
      {"-0", Type::Signed},
      {"-9223372036854775808", Type::Signed},
      {"-9223372036854775809", Type::Float},
      {"1.5", Type::Float},
      {"2E+3", Type::Float},
      {"1e-400", Type::Float},  // too small: zero
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.input));
    auto v = parse(c.input);
    ASSERT_TRUE(v) << v.error().message;
    EXPECT_EQ(v->type, c.type);
  }
  // A Float past the integer ranges keeps its value as a double, and an exponent too small for a
  // double gives zero instead of an error.
  EXPECT_EQ(parse("18446744073709551616")->float_value, 18446744073709551616.0);
  EXPECT_EQ(parse("-9223372036854775808")->signed_value, INT64_MIN);
  EXPECT_EQ(parse("2E+3")->float_value, 2000.0);
  EXPECT_EQ(parse("1e-400")->float_value, 0.0);
}

TEST(JsonParse, StringsAcrossEscapes) {
  // Escapes in names and values are decoded to UTF-8, and the surrogate pair becomes one four-byte
  // sequence.
  auto v = parse(R"({"k\u00e9y":"a\"b\\c\/d\u0041\ud83d\ude00 end"})");
  ASSERT_TRUE(v) << v.error().message;
  ASSERT_EQ(v->members.size(), 1u);
  EXPECT_EQ(v->members[0].name, "k\xC3\xA9y");
  EXPECT_EQ(v->members[0].value.string, "a\"b\\c/dA\xF0\x9F\x98\x80 end");
}

TEST(JsonParse, KeepsOrderAndDuplicates) {
  auto v = parse(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(v);
  ASSERT_EQ(v->members.size(), 3u);
  EXPECT_EQ(v->members[0].name, "b");
  EXPECT_EQ(v->members[1].name, "a");
  // The second "b" keeps its own value 3 instead of replacing the first one.
  EXPECT_EQ(v->members[2].value.unsigned_value, 3u);
}

TEST(JsonDecode, UnsignedOnlyFromPlainIntegers) {
  struct Case {
    std::string_view input;
    bool accepted;
  };
  // Only an Unsigned value decodes into an unsigned integer. -0 is Signed, and 1.0 and 1e2 are
  // Float, so they are refused even though their values would fit.
  const Case cases[] = {
      {"0", true},  {"18446744073709551615", true}, {"18446744073709551616", false},
      {"-0", false}, {"-1", false},                 {"1.0", false},
      {"1e2", false}, {"\"1\"", false},              {"null", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.input));
    auto v = parse(c.input);
    ASSERT_TRUE(v);
    std::uint64_t out = 0;
    EXPECT_EQ(decode(*v, out).has_value(), c.accepted);
  }
  std::uint32_t small = 0;
  // Narrower targets are range-checked: 4294967295 fits in 32 bits and one more does not.
  EXPECT_TRUE(decode(*parse("4294967295"), small));
  EXPECT_FALSE(decode(*parse("4294967296"), small));
}

struct Sample {
  std::string name;
  std::uint64_t count = 0;
  bool flag = false;
  std::optional<std::string> note;
};

// Reads name and count as required fields, and flag and note as optional ones, with flag
// defaulting to false. finish reports any error left by the chained reads.
Result<Sample> read_sample(const Value& v, ArrayForm arrays = ArrayForm::Refuse,
                           Duplicates dups = Duplicates::Refuse) {
  Sample s;
  Record r(v, "a sample", arrays, dups);
  r.req("name", s.name).req("count", s.count).opt("flag", s.flag, false).opt("note", s.note, std::optional<std::string>());
  if (auto f = r.finish(); !f) return std::unexpected(f.error());
  return s;
}

TEST(JsonRecord, ReaderRules) {
  struct Case {
    std::string_view input;
    bool accepted;
    ArrayForm arrays = ArrayForm::Refuse;
  };
  // Unknown members are skipped however deep or repeated they are. A repeated known name, a null
  // where the field is not optional, a wrong type or a name in different case is refused. Only
  // note accepts null, because its target is optional.
  const Case cases[] = {
      {R"({"name":"a","count":1})", true},
      {R"({"count":1,"name":"a","flag":true,"note":null})", true},
      {R"({"extra":{"deep":[1,{"x":null}]},"name":"a","count":1})", true},  // unknown member skipped
      {R"({"extra":1,"extra":2,"name":"a","count":1})", true},              // unknown duplicates are not read
      {R"({"name":"a"})", false},                                           // missing required
      {R"({"name":"a","count":1,"name":"b"})", false},                      // known duplicate
      {R"({"name":null,"count":1})", false},                                // null where not allowed
      {R"({"name":"a","count":1,"flag":null})", false},
      {R"({"Name":"a","count":1})", false},                                 // names match exactly
      {R"({"name":1,"count":1})", false},
      {R"(["a",1])", false},                                                // array form not allowed here
      {R"(["a",1])", true, ArrayForm::Allow},
      {R"(["a",1,true,"n"])", true, ArrayForm::Allow},
      {R"(["a",1,true,"n",5])", false, ArrayForm::Allow},
      {R"(["a"])", false, ArrayForm::Allow},
      {R"("a")", false, ArrayForm::Allow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.input));
    auto v = parse(c.input);
    ASSERT_TRUE(v);
    auto s = read_sample(*v, c.arrays);
    EXPECT_EQ(s.has_value(), c.accepted) << (s ? "" : s.error().message);
  }
}

TEST(JsonRecord, KeepLastWhenAsked) {
  auto v = parse(R"({"name":"a","count":1,"count":7})");
  ASSERT_TRUE(v);
  // By default the repeated count is refused; with KeepLast the later value, 7, wins.
  EXPECT_FALSE(read_sample(*v));
  auto s = read_sample(*v, ArrayForm::Refuse, Duplicates::KeepLast);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->count, 7u);
}

TEST(JsonUnitVariant, StringOrSingleNullMember) {
  static constexpr std::array<std::string_view, 2> kNames = {"Alpha", "Beta"};
  struct Case {
    std::string_view input;
    int index;  // -1: refused
  };
  // A name matches either as a string or as an object holding only that member set to null. Case
  // matters, and an empty or two-member object, a non-null member value or a number is refused.
  // The index is the name's position in kNames.
  const Case cases[] = {
      {R"("Alpha")", 0}, {R"("Beta")", 1},        {R"({"Beta":null})", 1}, {R"("beta")", -1},
      {R"({"Beta":{}})", -1}, {R"({"Beta":null,"Alpha":null})", -1}, {R"({})", -1}, {"0", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.input));
    auto r = read_unit_variant(*parse(c.input), kNames, "a sample kind");
    EXPECT_EQ(r ? static_cast<int>(*r) : -1, c.index);
  }
}

TEST(JsonTag, FoundOnceAnywhere) {
  // read_tag finds the named member wherever it sits, but gives nothing if the name repeats, is
  // absent or holds something other than a string.
  EXPECT_EQ(*read_tag(*parse(R"({"a":1,"op":"ping"})"), "op"), "ping");
  EXPECT_FALSE(read_tag(*parse(R"({"op":"ping","op":"ping"})"), "op"));
  EXPECT_FALSE(read_tag(*parse(R"({"a":1})"), "op"));
  EXPECT_FALSE(read_tag(*parse(R"({"op":1})"), "op"));
}

TEST(JsonWrite, CompactEscaping) {
  std::string out;
  write_string(out, std::string("q\"b\\s/\b\t\n\f\r\x01\x1f\x7f\xC3\xA9", 16));
  EXPECT_EQ(out, std::string("\"q\\\"b\\\\s/\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\xC3\xA9\""));
}

TEST(JsonWrite, AsciiSortedStyle) {
  auto v = parse("{\"b\":\"\xC3\xA9\xF0\x9F\x98\x80\",\"a\":[{\"z\":1,\"y\":null}],\"\\u007f\":true}");
  ASSERT_TRUE(v);
  EXPECT_EQ(to_string(*v, Style::AsciiSorted), "{\"a\":[{\"y\":null,\"z\":1}],\"b\":\"\\u00e9\\ud83d\\ude00\",\"\x7f\":true}");
  EXPECT_EQ(to_string(*v), "{\"b\":\"\xC3\xA9\xF0\x9F\x98\x80\",\"a\":[{\"z\":1,\"y\":null}],\"\x7f\":true}");
}

TEST(JsonWrite, RoundTripsStringsAndNumbers) {
  // The embedded NUL needs an explicit length. write_string must escape it, because parse refuses
  // a raw NUL inside a string.
  const std::string texts[] = {"", "plain", std::string("nul\0byte", 8), "line\nfeed \"q\" \\", "\xF0\x9F\x98\x80"};
  for (const auto& t : texts) {
    std::string out;
    write_string(out, t);
    auto v = parse(out);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->string, t);
  }
  std::string out;
  write_float(out, 12.0);
  out.push_back(' ');
  write_float(out, 0.1);
  out.push_back(' ');
  write_float(out, std::numeric_limits<double>::infinity());
  // A whole double keeps its .0 so it reads back as a Float. Infinity cannot be held in JSON and
  // is written as null.
  EXPECT_EQ(out, "12.0 0.1 null");
}

TEST(JsonWrite, ObjectWriterOrderAndOptionals) {
  std::string out;
  ObjectWriter w(out);
  // Fields appear in call order with no sorting, an empty optional writes null, and a vector
  // writes a JSON array; close ends the object.
  w.field("t", "part").field("n", std::uint64_t{3}).field("ok", true).field("none", std::optional<std::string>());
  w.field("list", std::vector<std::uint64_t>{1, 2});
  w.close();
  EXPECT_EQ(out, R"({"t":"part","n":3,"ok":true,"none":null,"list":[1,2]})");
}

}  // namespace
}  // namespace bridge::json
