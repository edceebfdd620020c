/*
 * Checks the pure registry rules: when each of the three value kinds counts as set, and how a JSON
 * object is parsed into named entries in file order.
 */
#include "platform/rules/registry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::registry {
namespace {

TEST(RegistryRules, WhenAValueCountsAsSet) {
  struct Case {
    Value value;
    bool set;
  };
  // A DWORD is set when nonzero, and bytes are set when any byte is nonzero. Text is unset when it
  // is empty, or when, after trimming white space (including the Unicode spaces and line breaks
  // shown), it is false, 0, no or off in any case. Any other text is set, even none, 00, disabled
  // or text with an inner space.
  const Case cases[] = {
      {Dword{0}, false},
      {Dword{1}, true},
      {Dword{0xFFFFFFFF}, true},
      {Text{}, false},
      {Text{" FALSE "}, false},
      {Text{"Yes"}, true},
      {Text{"0"}, false},
      {Text{"no"}, false},
      {Text{"Off"}, false},
      {Text{"\t\n false\r\n"}, false},
      {Text{"\xC2\xA0off\xE3\x80\x80"}, false},  // no-break space, ideographic space
      {Text{"\xE2\x80\xA8no\xC2\x85"}, false},   // line separator, next line
      {Text{"\xE2\x80\x8Bno"}, true},            // zero width space is not white space
      {Text{"n o"}, true},
      {Text{"00"}, true},
      {Text{"true"}, true},
      {Text{"on"}, true},
      {Text{"none"}, true},
      {Text{"disabled"}, true},
      {Text{"1"}, true},
      {Text{"2"}, true},
      {Text{"\xC3\x96"}, true},
      {Bytes{}, false},
      {Bytes{0, 0}, false},
      {Bytes{0, 1}, true},
      {Bytes{1, 0}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.value.index()) + " " +
                 (std::holds_alternative<Text>(c.value) ? std::get<Text>(c.value) : ""));
    EXPECT_EQ(is_set(c.value), c.set);
  }
}

TEST(RegistryRules, ValuesOfAFile) {
  // Whole numbers from 0 to 4294967295 become DWORDs, and strings become text cut at the first
  // NUL. Arrays of integers from 0 to 255 become bytes. Any other value, such as a boolean, null,
  // a negative or fractional number, a nested array or an object, keeps its name with no value
  // instead of failing the parse.
  auto entries = parse_values(R"( {"A": 7, "B": "on", "C": [0, 255], "D": [], "E": "x\u0000y",
      "F": true, "G": null, "H": -1, "I": 1.5, "J": 4294967296, "K": [256], "L": [1, [2]], "M": {"a": 1},
      "N": ["1"], "O": 4294967295, "P": [1, 2.0]} )");
  ASSERT_TRUE(entries.has_value()) << entries.error().text();
  struct Want {
    const char* name;
    std::optional<Value> value;
  };
  const Want want[] = {
      {"A", Value{Dword{7}}},      {"B", Value{Text{"on"}}},   {"C", Value{Bytes{0, 255}}},
      {"D", Value{Bytes{}}},       {"E", Value{Text{"x"}}},    {"F", std::nullopt},
      {"G", std::nullopt},         {"H", std::nullopt},        {"I", std::nullopt},
      {"J", std::nullopt},         {"K", std::nullopt},        {"L", std::nullopt},
      {"M", std::nullopt},         {"N", std::nullopt},        {"O", Value{Dword{0xFFFFFFFF}}},
      {"P", std::nullopt},
  };
  ASSERT_EQ(entries->size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ((*entries)[i].name, want[i].name);
    EXPECT_EQ((*entries)[i].value, want[i].value);
  }

  // Only a malformed document fails, always with InvalidData: no object at the top, a truncated
  // object, trailing text, a repeated name, a trailing comma or invalid UTF-8.
  for (const char* bad : {"", "[]", "1", "\"x\"", "{", "{\"A\":1} x", "{\"A\":1,\"A\":2}", "{\"A\":1,}",
                          "{\"A\":\"\xFF\"}"}) {
    SCOPED_TRACE(bad);
    auto result = parse_values(bad);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, IoKind::InvalidData);
  }
  EXPECT_TRUE(parse_values("{}").has_value());
}

}  // namespace
}  // namespace platform::registry
