#include "platform/unicode.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace platform::unicode {
namespace {

// What the decoder makes of a whole text: each character, 0xFFFFFFFF for an
// ill-formed sequence, and the bytes each step took.
struct Step {
  char32_t value;
  std::size_t length;
  bool operator==(const Step&) const = default;
};

std::vector<Step> decode(std::string_view s) {
  std::vector<Step> out;
  for (std::size_t pos = 0; pos < s.size();) {
    const std::size_t start = pos;
    const auto c = next_char(s, pos);
    out.push_back({c.value_or(0xFFFFFFFF), pos - start});
  }
  return out;
}

constexpr char32_t kBad = 0xFFFFFFFF;

TEST(NextChar, IllFormedSequencesEndWhereNoWellFormedOneCouldContinue) {
  struct Case {
    std::string in;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", {{'a', 1}, {0xE9, 2}, {0x20AC, 3}, {0x1F600, 4}}},
      {"\xE2\x82" "a", {{kBad, 2}, {'a', 1}}},            // a cut sequence is one ill-formed step
      {"\xF0\x9F\x98", {{kBad, 3}}},                      // cut at the end of the text
      {"\xE2\xC3\xA9", {{kBad, 1}, {0xE9, 2}}},           // the next lead byte starts afresh
      {"\xC0\x80", {{kBad, 1}, {kBad, 1}}},               // overlong: neither byte can start one
      {"\xE0\x80\x80", {{kBad, 1}, {kBad, 1}, {kBad, 1}}},
      {"\xED\xA0\x80", {{kBad, 1}, {kBad, 1}, {kBad, 1}}},  // a surrogate
      {"\xED\x9F\xBF", {{0xD7FF, 3}}},
      {"\xF4\x90\x80\x80", {{kBad, 1}, {kBad, 1}, {kBad, 1}, {kBad, 1}}},  // past U+10FFFF
      {"\xF4\x8F\xBF\xBF", {{0x10FFFF, 4}}},
      {"\xF5\xFF\x80", {{kBad, 1}, {kBad, 1}, {kBad, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(decode(c.in), c.steps);
  }
}

TEST(AppendUtf8, EveryLengthDecodesBack) {
  for (char32_t c : {U'\0', U'\x7F', U'\x80', U'\x7FF', U'\x800', U'\xFFFF', U'\x10000', U'\x10FFFF'}) {
    std::string s;
    append_utf8(s, c);
    EXPECT_EQ(decode(s), (std::vector<Step>{{c, s.size()}})) << static_cast<std::uint32_t>(c);
  }
}

// The UTF-16 a console is given: characters past U+FFFF as surrogate pairs,
// and each ill-formed step as one U+FFFD, so nothing else around it is lost.
TEST(ToUtf16, PairsAndOneReplacementPerIllFormedStep) {
  struct Case {
    std::string in;
    std::u16string out;
  };
  const Case cases[] = {
      {"", u""},
      {"a\xC3\xA9\xE2\x82\xAC", u"a\u00E9\u20AC"},
      {"\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF", u"\xD83D\xDE00\xDBFF\xDFFF"},
      {"\xE2\x82" "a", u"\uFFFDa"},       // a cut sequence
      {"x\xF0\x9F\x98", u"x\uFFFD"},     // cut at the end
      {"\xC0\x80", u"\uFFFD\uFFFD"},     // overlong
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},  // a surrogate written as UTF-8
      {"\xFF\n", u"\uFFFD\n"},
      {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(to_utf16(c.in), c.out);
  }
}

TEST(LowerCase, SpecialMappingsAndTheFinalSigma) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"Office-PC", "office-pc"},
      {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},                  // ÉTÉ
      {"\xC4\xB0stanbul", "i\xCC\x87stanbul"},                     // İ: i and a combining dot
      {"I", "i"},                                                  // no dotless i outside Turkish
      {"\xCE\xA3", "\xCF\x83"},                                    // a lone sigma is not final
      {"\xCE\x9F\xCE\xA3", "\xCE\xBF\xCF\x82"},                    // ΟΣ: final
      {"\xCE\x9F\xCE\xA3 \xCE\x9F", "\xCE\xBF\xCF\x82 \xCE\xBF"},  // final before a space
      {"\xCE\x9F\xCE\xA3\xCE\x9F", "\xCE\xBF\xCF\x83\xCE\xBF"},    // within a word
      {"\xCE\x9F\xCE\xA3'", "\xCE\xBF\xCF\x82'"},                  // an apostrophe is case-ignorable
      {"\xCE\x9F\xCE\xA3'\xCE\x9F", "\xCE\xBF\xCF\x83'\xCE\xBF"},
      {"1\xCE\xA3", "1\xCF\x83"},                                  // a digit is not cased
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},                    // U+10400, beyond 16 bits
      {"A\xFF" "B", "a\xEF\xBF\xBD" "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(lower_case(c.in), c.out);
  }
}

}  // namespace
}  // namespace platform::unicode
