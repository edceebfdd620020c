#include "bridge/util/text.h"

#include "platform/unicode.h"

namespace bridge::text {

namespace {

using platform::unicode::kReplacement;
constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

// One character of a text: its scalar value and the bytes it stands for in
// the output (U+FFFD's bytes for an ill-formed sequence).
struct Char {
  char32_t value;
  std::string_view bytes;
};

// Reads the character at `pos` and moves `pos` past it. An ill-formed
// sequence gives U+FFFD and moves past the bytes that could not start a
// well-formed one (at least one byte).
Char next_char(std::string_view s, std::size_t& pos) {
  const std::size_t start = pos;
  const auto c = platform::unicode::next_char(s, pos);
  if (!c) return {kReplacement, kReplacementUtf8};
  return {*c, s.substr(start, pos - start)};
}

struct Range {
  char32_t first;
  char32_t last;
};

// The invisible class, in ascending order.
constexpr Range kInvisible[] = {
    {0x0000, 0x0008},   {0x000B, 0x001F},   {0x007F, 0x009F}, {0x00AD, 0x00AD}, {0x034F, 0x034F},
    {0x061C, 0x061C},   {0x115F, 0x1160},   {0x17B4, 0x17B5}, {0x180B, 0x180F}, {0x200B, 0x200F},
    {0x202A, 0x202E},   {0x2060, 0x206F},   {0x3164, 0x3164}, {0xFE00, 0xFE0F}, {0xFEFF, 0xFEFF},
    {0xFFA0, 0xFFA0},   {0xFFF0, 0xFFFB},   {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
};

bool is_name_punctuation(char32_t c) { return c == ' ' || c == '-' || c == '.' || c == '_'; }

// Walks the characters of `text` that are not invisible, at most `limit` of
// them (dropped characters do not count), and appends what `map` makes of each.
template <class Map>
std::string map_visible(std::string_view text, std::size_t limit, Map map) {
  std::string out;
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size() && count < limit;) {
    Char c = next_char(text, pos);
    if (is_invisible(c.value)) continue;
    map(c, out);
    ++count;
  }
  return out;
}

}  // namespace

bool is_invisible(char32_t c) {
  if (c >= 0x20 && c < 0x7F) return false;
  for (const Range& r : kInvisible) {
    if (c < r.first) return false;
    if (c <= r.last) return true;
  }
  return false;
}

bool is_white_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return platform::unicode::is_white_space(c);
}

bool is_letter_or_digit(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  return platform::unicode::is_letter_or_digit(c);
}

bool is_valid_utf8(std::string_view text) { return platform::unicode::is_valid_utf8(text); }

std::string_view trim_white_space(std::string_view text) { return platform::unicode::trim_white_space(text); }

bool is_valid_session_name(std::string_view name) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < name.size() && count <= kNameMaxChars; ++count) next_char(name, pos);
  if (count == 0 || count > kNameMaxChars) return false;
  if (trim_white_space(name).size() != name.size()) return false;
  bool any_letter_or_digit = false;
  for (std::size_t pos = 0; pos < name.size();) {
    char32_t c = next_char(name, pos).value;
    if (is_invisible(c)) return false;
    if (is_letter_or_digit(c)) {
      any_letter_or_digit = true;
    } else if (!is_name_punctuation(c)) {
      return false;
    }
  }
  return any_letter_or_digit;
}

std::string safe_name_chars(std::string_view text, std::size_t limit) {
  return map_visible(text, limit, [](const Char& c, std::string& out) {
    if (is_letter_or_digit(c.value) || is_name_punctuation(c.value)) {
      out.append(c.bytes);
    } else {
      out.push_back('_');
    }
  });
}

std::string display_name(std::string_view text) {
  std::string label = safe_name_chars(text, kNameMaxChars);
  std::string_view trimmed = trim_white_space(label);
  if (trimmed.empty()) return std::string(kUnknownName);
  return std::string(trimmed);
}

std::string clean_body(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  for (std::size_t pos = 0; pos < body.size();) {
    Char c = next_char(body, pos);
    if (c.value == '\r') {
      // A pair becomes one line feed, a lone carriage return becomes one.
      // Deciding this before dropping invisible characters keeps the
      // order of the rule: pairs first, then lone ones, then the drop.
      if (pos < body.size() && body[pos] == '\n') ++pos;
      out.push_back('\n');
    } else if (!is_invisible(c.value)) {
      out.append(c.bytes);
    }
  }
  return out;
}

std::string strip_invisible(std::string_view text, std::size_t limit) {
  return map_visible(text, limit, [](const Char& c, std::string& out) {
    if (is_white_space(c.value)) {
      out.push_back(' ');
    } else {
      out.append(c.bytes);
    }
  });
}

}  // namespace bridge::text
