// The generated Unicode tables and the UTF-8 decoder against the system's
// ICU, for every code point. ICU is what the text rules used before the
// tables; this test is the only code that still links it, and shows the swap
// changes no answer. Built on Linux only, as its own runner.

#include <gtest/gtest.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "platform/unicode.h"

namespace platform::unicode {
namespace {

constexpr char32_t kLastCodePoint = 0x10FFFF;

bool is_surrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

std::string utf8(char32_t c) {
  std::string s;
  append_utf8(s, c);
  return s;
}

std::string icu_lower(std::string_view s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<std::int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// The code points for which `agrees` is false, the first few of them shown.
std::string disagreements(const std::function<bool(char32_t)>& agrees) {
  std::string shown;
  int count = 0;
  for (char32_t c = 0; c <= kLastCodePoint; ++c) {
    if (is_surrogate(c) || agrees(c)) continue;
    char hex[12];
    std::snprintf(hex, sizeof hex, " U+%04X", static_cast<unsigned>(c));
    if (++count <= 20) shown += hex;
  }
  return count == 0 ? std::string() : std::to_string(count) + " code points, among them" + shown;
}

TEST(UnicodeTablesAgreeWithIcu, WhiteSpace) {
  EXPECT_EQ(disagreements([](char32_t c) {
              return is_white_space(c) == (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE) != 0);
            }),
            "");
}

TEST(UnicodeTablesAgreeWithIcu, LettersAndDigits) {
  EXPECT_EQ(disagreements([](char32_t c) {
              const auto uc = static_cast<UChar32>(c);
              const auto type = u_charType(uc);
              const bool icu = u_hasBinaryProperty(uc, UCHAR_ALPHABETIC) || type == U_DECIMAL_DIGIT_NUMBER ||
                               type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
              return is_letter_or_digit(c) == icu;
            }),
            "");
}

TEST(UnicodeTablesAgreeWithIcu, LowerCaseOfEachCharacter) {
  EXPECT_EQ(disagreements([](char32_t c) { return lower_case(utf8(c)) == icu_lower(utf8(c)); }), "");
}

// A capital sigma after a character, and after a cased letter and the
// character: together they tell whether the character counts as cased, as
// case-ignorable or as neither when the final form of sigma is chosen.
TEST(UnicodeTablesAgreeWithIcu, FinalSigmaBesideEachCharacter) {
  const std::string sigma = "\xCE\xA3";
  const std::string alpha = "\xCE\x91";
  EXPECT_EQ(disagreements([&](char32_t c) {
              const std::string after = utf8(c) + sigma;
              const std::string between = alpha + utf8(c) + sigma;
              const std::string before = alpha + sigma + utf8(c);
              return lower_case(after) == icu_lower(after) && lower_case(between) == icu_lower(between) &&
                     lower_case(before) == icu_lower(before);
            }),
            "");
}

TEST(UnicodeTablesAgreeWithIcu, LowerCaseOfTexts) {
  const char* texts[] = {
      "\xC4\xB0stanbul-\xC4\xB0\xC4\xB0",              // İ, twice in a row
      "\xCE\x9F\xCE\x94\xCE\xA5\xCE\xA3\xCE\xA3\xCE\x95\xCE\xA5\xCE\xA3",  // ΟΔΥΣΣΕΥΣ
      "\xCE\xA3\xCE\xA3 \xCE\xA3. \xCE\x91\xCE\xA3\xCC\x81 \xCE\x91\xCE\xA3\xCC\x81\xCE\x91",
      "\xCE\x91\xCE\xA3\xE2\x80\x8B\xCE\xA3\xF0\x9D\x90\x80",
      "MIXED \xC3\x9F\xE1\xBA\x9E \xE2\x84\xAA \xF0\x90\x90\x80\xF0\x9E\xA4\x80",
      "bad\xFF\xCE\x91\xCE\xA3\xE2\x82",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(testing::PrintToString(std::string(text)));
    EXPECT_EQ(lower_case(text), icu_lower(text));
  }
}

// Every text of up to four bytes drawn from the bytes where the UTF-8 rules
// change, read by both decoders step by step.
TEST(UnicodeTablesAgreeWithIcu, Utf8Decoding) {
  const unsigned char edges[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2,
                                 0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};
  std::vector<std::string> texts = {""};
  int differing = 0;
  for (int length = 1; length <= 4; ++length) {
    std::vector<std::string> longer;
    for (const std::string& t : texts) {
      for (unsigned char b : edges) longer.push_back(t + static_cast<char>(b));
    }
    texts = std::move(longer);
    for (const std::string& t : texts) {
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(t.data());
      for (std::size_t ours = 0, theirs = 0; ours < t.size() || theirs < t.size();) {
        UChar32 expected = -1;
        if (theirs < t.size()) U8_NEXT(bytes, theirs, t.size(), expected);
        const auto got = ours < t.size() ? next_char(t, ours) : std::nullopt;
        if (ours != theirs || (expected < 0 ? got.has_value() : got != static_cast<char32_t>(expected))) {
          if (++differing <= 10) ADD_FAILURE() << testing::PrintToString(t);
          break;
        }
      }
    }
  }
  EXPECT_EQ(differing, 0);
}

}  // namespace
}  // namespace platform::unicode
