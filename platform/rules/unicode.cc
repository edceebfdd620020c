// UTF-8 decoding and the character tests and lower-casing over the generated
// tables in unicode_tables.cc.

#include "platform/unicode.h"

#include <algorithm>
#include <span>
#include <vector>

#include "unicode_tables.h"

namespace platform::unicode {

namespace {

using tables::Range;

constexpr char32_t kCapitalSigma = 0x03A3;
constexpr char32_t kFinalSigma = 0x03C2;

bool in(std::span<const Range> ranges, char32_t c) {
  auto after = std::upper_bound(ranges.begin(), ranges.end(), c,
                                [](char32_t v, const Range& r) { return v < r.first; });
  return after != ranges.begin() && c <= std::prev(after)->last;
}

// The simple lower case of `c` (itself when it has none).
char32_t lower_char(char32_t c) {
  const auto& runs = tables::kLower;
  auto after = std::upper_bound(runs.begin(), runs.end(), c,
                                [](char32_t v, const tables::LowerRun& r) { return v < r.first; });
  if (after == runs.begin()) return c;
  const tables::LowerRun& run = *std::prev(after);
  if (c > run.last || (c - run.first) % run.stride != 0) return c;
  return static_cast<char32_t>(static_cast<std::int64_t>(c) + run.delta);
}

// Whether a cased letter comes next when walking from `i` (not included) by
// `step`, past case-ignorable characters. A character both cased and
// case-ignorable counts as case-ignorable.
bool cased_letter_beside(const std::vector<char32_t>& chars, std::size_t i, int step) {
  for (std::ptrdiff_t k = static_cast<std::ptrdiff_t>(i) + step;
       k >= 0 && k < static_cast<std::ptrdiff_t>(chars.size()); k += step) {
    char32_t c = chars[static_cast<std::size_t>(k)];
    if (!in(tables::kCaseIgnorable, c)) return in(tables::kCased, c);
  }
  return false;
}

}  // namespace

std::optional<char32_t> next_char(std::string_view s, std::size_t& pos) {
  const unsigned char lead = static_cast<unsigned char>(s[pos++]);
  if (lead < 0x80) return lead;
  // The well-formed sequences: the lead byte fixes how many bytes follow and
  // the range of the first of them, which shuts out overlong forms,
  // surrogates and values past U+10FFFF.
  std::size_t follow;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  char32_t c;
  if (lead >= 0xC2 && lead <= 0xDF) {
    follow = 1;
    c = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    follow = 2;
    c = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    follow = 3;
    c = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return std::nullopt;
  }
  for (; follow > 0; --follow) {
    if (pos == s.size()) return std::nullopt;
    const unsigned char b = static_cast<unsigned char>(s[pos]);
    if (b < low || b > high) return std::nullopt;  // this byte starts the next character
    c = c << 6 | (b & 0x3F);
    ++pos;
    low = 0x80;
    high = 0xBF;
  }
  return c;
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();) {
    if (!next_char(s, pos)) return false;
  }
  return true;
}

void append_utf8(std::string& out, char32_t c) {
  const auto byte = [&](char32_t b) { out.push_back(static_cast<char>(b)); };
  if (c < 0x80) {
    byte(c);
  } else if (c < 0x800) {
    byte(0xC0 | c >> 6);
    byte(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    byte(0xE0 | c >> 12);
    byte(0x80 | (c >> 6 & 0x3F));
    byte(0x80 | (c & 0x3F));
  } else {
    byte(0xF0 | c >> 18);
    byte(0x80 | (c >> 12 & 0x3F));
    byte(0x80 | (c >> 6 & 0x3F));
    byte(0x80 | (c & 0x3F));
  }
}

std::u16string to_utf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (std::size_t pos = 0; pos < s.size();) {
    const char32_t c = next_char(s, pos).value_or(kReplacement);
    if (c < 0x10000) {
      out.push_back(static_cast<char16_t>(c));
    } else {
      out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    }
  }
  return out;
}

bool is_white_space(char32_t c) { return in(tables::kWhiteSpace, c); }

bool is_letter_or_digit(char32_t c) { return in(tables::kLetterOrDigit, c); }

std::string_view trim_white_space(std::string_view s) {
  // One forward pass: the text runs from the first character that is not
  // white space to the end of the last one.
  std::size_t begin = s.size();
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < s.size();) {
    const std::size_t start = pos;
    const auto c = next_char(s, pos);
    if (c && is_white_space(*c)) continue;
    if (begin == s.size()) begin = start;
    end = pos;
  }
  if (end == 0) return s.substr(0, 0);
  return s.substr(begin, end - begin);
}

std::string lower_case(std::string_view s) {
  // Whole characters first: the final form of sigma looks both ways.
  std::vector<char32_t> chars;
  chars.reserve(s.size());
  for (std::size_t pos = 0; pos < s.size();) chars.push_back(next_char(s, pos).value_or(kReplacement));

  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const char32_t c = chars[i];
    if (c == kCapitalSigma && cased_letter_beside(chars, i, -1) && !cased_letter_beside(chars, i, 1)) {
      append_utf8(out, kFinalSigma);
      continue;
    }
    const auto& full = tables::kFullLower;
    auto special = std::find_if(full.begin(), full.end(), [&](const tables::FullLower& f) { return f.from == c; });
    if (special == full.end()) {
      append_utf8(out, lower_char(c));
      continue;
    }
    for (char32_t m : special->to) {
      if (m != 0) append_utf8(out, m);
    }
  }
  return out;
}

}  // namespace platform::unicode
