/*
 * Table-driven tests for the bridge::text helpers that classify code points, validate session
 * names and clean names, bodies and one-line text. Each test walks an array of cases and wraps
 * each check in SCOPED_TRACE, so a failure names the input that broke rather than only the
 * expected value. The cases sit on both sides of each limit, so moving a limit by one fails
 * exactly one case.
 */
#include "bridge/util/text.h"

#include <gtest/gtest.h>

#include <string>

namespace bridge {
namespace {

// Builds inputs at and just past the character limits, e.g. repeat("a", 65) is 65 bytes; n of 0
// gives an empty string.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out.append(piece);
  return out;
}

// Gives SCOPED_TRACE a printable form of the input, so cases made of control, invisible or
// ill-formed bytes can be told apart in a failure.
std::string show(std::string_view s) { return testing::PrintToString(std::string(s)); }

TEST(IsInvisible, ClassBoundaries) {
  struct Case {
    char32_t c;
    bool invisible;
  };
  // Pairs straddle each range edge: 0x200A is visible and 0x200B invisible, while 0x200F is
  // invisible and 0x2010 visible. Tab and line feed are the only controls below 0x20 in the table
  // that count as visible.
  const Case cases[] = {
      {0x0000, true},   {0x0008, true},   {0x0009, false},  {0x000A, false},  {0x000B, true},
      {0x000D, true},   {0x001F, true},   {0x0020, false},  {U'a', false},    {0x007E, false},
      {0x007F, true},   {0x0085, true},   {0x009F, true},   {0x00A0, false},  {0x00AC, false},
      {0x00AD, true},   {0x034F, true},   {0x061C, true},   {0x115F, true},   {0x1160, true},
      {0x17B4, true},   {0x17B5, true},   {0x180B, true},   {0x180F, true},   {0x200A, false},
      {0x200B, true},   {0x200F, true},   {0x2010, false},  {0x202A, true},   {0x202E, true},
      {0x2060, true},   {0x206F, true},   {0x3164, true},   {0xFE00, true},   {0xFE0F, true},
      {0xFEFF, true},   {0xFFA0, true},   {0xFFF0, true},   {0xFFFB, true},   {0xFFFC, false},
      {0xFFFD, false},  {0x1D172, false}, {0x1D173, true},  {0x1D17A, true},  {0x1D17B, false},
      {0xDFFFF, false}, {0xE0000, true},  {0xE0FFF, true},  {0xE1000, false}, {0x10FFFF, false},
  };
  for (const auto& c : cases) {
    // The cast makes the trace show the code point as a number rather than as a character.
    SCOPED_TRACE(static_cast<unsigned>(c.c));
    EXPECT_EQ(text::is_invisible(c.c), c.invisible);
  }
}

TEST(IsLetterOrDigit, AlphabeticAndNumberCategories) {
  struct Case {
    char32_t c;
    bool yes;
  };
  // U+3164 is expected to count as a letter even though is_invisible also accepts it, so the two
  // predicates are independent and callers must check both.
  const Case cases[] = {
      {U'a', true},  {U'Z', true},  {U'7', true},   {U'_', false}, {U' ', false},
      {0x00E9, true},   // é
      {0x540D, true},   // a CJK ideograph
      {0x0663, true},   // Arabic-Indic digit three (Nd)
      {0x216B, true},   // Roman numeral twelve (Nl)
      {0x00BD, true},   // one half (No)
      {0x3164, true},   // Hangul filler: alphabetic, yet invisible
      {0x1F600, false}, // an emoji
      {0x00A0, false}, {U'@', false}, {U'/', false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<unsigned>(c.c));
    EXPECT_EQ(text::is_letter_or_digit(c.c), c.yes);
  }
}

TEST(IsValidSessionName, Rules) {
  struct Case {
    std::string name;
    bool valid;
  };
  // Length counts characters, not bytes: 64 two-byte letters (128 bytes) pass and 65 fail. A name
  // needs at least one letter or digit ("..." fails, a lone digit passes). It may neither begin
  // nor end with white space, including non-ASCII white space.
  const Case cases[] = {
      {repeat("a", 64), true},
      {repeat("a", 65), false},
      {repeat("\xC3\xA9", 64), true},   // 64 accented letters, 128 bytes
      {repeat("\xC3\xA9", 65), false},
      {"a", true},
      {"review bot 2", true},
      {"J\xC3\xBCrgen", true},
      {"\xE5\x90\x8D\xE5\x89\x8D", true},  // non-Latin letters
      {"v1.2-beta_x", true},
      {"\xD9\xA3", true},                  // a lone Arabic-Indic digit
      {"", false},
      {" alpha", false},
      {"alpha ", false},
      {"\talpha", false},
      {"alpha\t", false},
      {"alpha\xE3\x80\x80", false},        // trailing ideographic space
      {"._- -._", false},
      {"...", false},
      {"a/b", false},
      {"a\nb", false},
      {"a\xC2\xA0" "b", false},            // no-break space is not name punctuation
      {"a\xE2\x80\x8B" "b", false},        // zero-width space
      {"\xE3\x85\xA4", false},             // U+3164 only
      {"a\xE3\x85\xA4", false},
      {"a\xF0\x9F\x98\x80", false},        // emoji
      {"ab\xFF", false},                   // not UTF-8
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(show(c.name));
    EXPECT_EQ(text::is_valid_session_name(c.name), c.valid);
  }
}

TEST(DisplayName, Labels) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Each disallowed character, or ill-formed byte, becomes one "_", while invisible characters
  // vanish without one. The cut to 64 characters counts only kept characters, then the result is
  // trimmed, so 64 spaces followed by "b" cut to 64 spaces, trim to empty and yield "unknown".
  const Case cases[] = {
      {"", "unknown"},
      {"    ", "unknown"},
      {"\xE2\x80\x8B\xE2\x80\x8B\r\x01", "unknown"},
      {"  word  ", "word"},
      {"a/b", "a_b"},
      {"a@b", "a_b"},
      {"a\tb", "a_b"},
      {"a\xF0\x9F\x98\x80" "b", "a_b"},             // emoji: one character, one "_"
      {"a\xFF" "b", "a_b"},                          // an ill-formed byte too
      {"\tx", "_x"},                                 // a tab is mapped before trimming
      {"a\xE2\x80\x8B" "b", "ab"},
      {"Caf\xC3\xA9 Bar", "Caf\xC3\xA9 Bar"},
      {repeat("a", 100), repeat("a", 64)},
      {repeat("\xE2\x80\x8B", 63) + repeat("b", 70), repeat("b", 64)},
      {repeat("a", 63) + " ", repeat("a", 63)},
      {repeat("a", 64) + " b", repeat("a", 64)},
      {repeat(" ", 64) + "b", "unknown"},            // cut before the letter
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(show(c.in));
    EXPECT_EQ(text::display_name(c.in), c.out);
  }
}

TEST(SafeNameChars, KeepsSpacesAndCountsOnlyVisibleCharacters) {
  // The limit counts kept characters: space, a, space, b makes 4, and the zero-width space is
  // dropped uncounted. A limit of 0 keeps nothing, and a limit of 2 keeps two accented letters,
  // which are 4 bytes.
  EXPECT_EQ(text::safe_name_chars(" a\xE2\x80\x8B b ", 4), " a b");
  EXPECT_EQ(text::safe_name_chars("a/b", 0), "");
  EXPECT_EQ(text::safe_name_chars("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9");
}

TEST(CleanBody, LineEndsAndInvisibleCharacters) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Each CR LF pair becomes one LF and a lone CR also becomes LF, so CR then CR LF gives two line
  // ends. Pairs are found before invisible characters are dropped, which is why CR, zero-width
  // space, LF gives two. An ill-formed byte is replaced rather than dropped.
  const Case cases[] = {
      {"a\r\nb", "a\nb"},
      {"a\rb", "a\nb"},
      {"a\r\r\nb", "a\n\nb"},
      {"a\r\n\r\nb", "a\n\nb"},
      {"\r", "\n"},
      {"\n\r", "\n\n"},
      {"a\r\xE2\x80\x8B\nb", "a\n\nb"},  // pairs are found before anything is dropped
      {"\t  x  \t", "\t  x  \t"},
      {"\xEF\xBB\xBFhello", "hello"},
      {"a\x07" "b", "ab"},
      {"a\xE2\x80\x8B" "b\xE2\x80\x8B", "ab"},
      {"x\xE2\x80\xAEy\xEF\xB8\x8Fz\xF3\xA0\x80\x81", "xyz"},  // direction mark, variation selector, tag
      {"\xC3\xA9\xF0\x9F\x98\x80\n", "\xC3\xA9\xF0\x9F\x98\x80\n"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(show(c.in));
    EXPECT_EQ(text::clean_body(c.in), c.out);
  }
}

TEST(StripInvisible, OneLineWithinTheLimit) {
  struct Case {
    std::string in;
    std::size_t limit;
    std::string out;
  };
  // Each white space character becomes its own space without collapsing, so two spaces stay two.
  // CR is dropped while LF becomes a space, and next-line is dropped as invisible. The limit
  // counts kept characters: 401 accented letters keep 400.
  const Case cases[] = {
      {"a\tb\nc", 400, "a b c"},
      {"a\r\nb", 400, "a b"},  // the carriage return goes, the line feed becomes a space
      {"a  b", 400, "a  b"},
      {"a\xC2\xA0" "b\xE3\x80\x80" "c\xE2\x80\xA8", 400, "a b c "},
      {"a\xC2\x85" "b", 400, "ab"},  // next-line is white space but invisible
      {repeat("x", 500), 400, repeat("x", 400)},
      {repeat("\xC3\xA9", 401), 400, repeat("\xC3\xA9", 400)},
      {"\xE2\x80\x8B" "ab", 1, "a"},
      {"abc", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(show(c.in));
    EXPECT_EQ(text::strip_invisible(c.in, c.limit), c.out);
  }
}

TEST(TrimWhiteSpace, UnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Trimming does not validate: an ill-formed byte inside the text stays as it is.
  const Case cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"\xE3\x80\x80 a b\xE2\x80\xA9\n", "a b"},
      {"\xC2\x85x\xC2\xA0", "x"},
      {"a\xFF ", "a\xFF"},
      {"x", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(show(c.in));
    EXPECT_EQ(text::trim_white_space(c.in), c.out);
  }
}

TEST(IsValidUtf8, RefusesEveryIllFormedSequence) {
  struct Case {
    std::string in;
    bool valid;
  };
  // There is one case for each kind of ill-formed sequence (stray byte, lone continuation,
  // overlong, surrogate, above U+10FFFF, cut short), next to the highest valid code point.
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true},
      {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
      {"\xFF", false},
      {"\x80", false},              // a lone continuation byte
      {"\xC0\x80", false},          // overlong
      {"\xE0\x80\x80", false},      // overlong
      {"\xED\xA0\x80", false},      // a surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xE2\x82", false},          // cut short
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(show(c.in));
    EXPECT_EQ(text::is_valid_utf8(c.in), c.valid);
  }
}

}  // namespace
}  // namespace bridge
