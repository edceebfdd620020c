#pragma once
// The Unicode facts the text rules need, with no library behind them: UTF-8
// decoding, White_Space, letters and digits, and lower-casing. The character
// tables are generated from the Unicode Character Database
// (scripts/unicode_tables.py), so every build, on every system, answers alike.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform::unicode {

/// What an ill-formed UTF-8 sequence reads as where a character is needed.
inline constexpr char32_t kReplacement = 0xFFFD;

/// The character of the UTF-8 sequence at `pos` (which must be before the
/// end of `s`), moving `pos` past it. An ill-formed sequence (a stray byte,
/// an overlong form, a surrogate, a value past U+10FFFF, a cut sequence)
/// gives nothing and moves `pos` past its longest start that could have
/// begun a well-formed sequence, at least one byte.
std::optional<char32_t> next_char(std::string_view s, std::size_t& pos);

/// True when `s` is well-formed UTF-8.
bool is_valid_utf8(std::string_view s);

/// Appends the UTF-8 form of `c`, a Unicode scalar value.
void append_utf8(std::string& out, char32_t c);

/// The UTF-16 form of `s`, each ill-formed sequence (as `next_char` skips
/// it) as one U+FFFD. Characters past U+FFFF become surrogate pairs.
std::u16string to_utf16(std::string_view s);

/// True for the Unicode White_Space characters.
bool is_white_space(char32_t c);

/// `s` without White_Space characters at either end. An ill-formed sequence
/// is not white space, so it stays.
std::string_view trim_white_space(std::string_view s);

/// True for characters with the Unicode Alphabetic property and characters
/// in the number categories Nd, Nl and No.
bool is_letter_or_digit(char32_t c);

/// `s` with every character in lower case by the rules that hold for every
/// language: the lower-case mapping of each character, U+0130 becoming "i"
/// and U+0307, and capital sigma becoming final sigma at the end of a word.
/// An ill-formed sequence becomes U+FFFD.
std::string lower_case(std::string_view s);

}  // namespace platform::unicode
