#pragma once
// Text rules for everything that enters a broker from outside: whether a text
// is a usable session name, a safe display label for any text, the cleaning
// of message bodies, and a one-line form for the approval window.
//
// Texts are UTF-8. Every count here is a count of characters (Unicode scalar
// values), never of bytes. An ill-formed UTF-8 sequence reads as U+FFFD, so
// no input makes these functions fail; where such a character is kept, the
// result holds U+FFFD in its place and is valid UTF-8. No function changes its
// argument or keeps state.

#include <cstddef>
#include <string>
#include <string_view>

namespace bridge::text {

/// Characters in a session name and in a display label, at most.
inline constexpr std::size_t kNameMaxChars = 64;
/// The label of a text that leaves nothing to show.
inline constexpr std::string_view kUnknownName = "unknown";

/// True for control, format, filler and other characters that show nothing
/// (tab and line feed excepted; carriage return is invisible).
bool is_invisible(char32_t c);

/// True for the Unicode White_Space characters.
bool is_white_space(char32_t c);

/// True for ASCII letters and digits, characters with the Unicode Alphabetic
/// property and characters in the number categories Nd, Nl and No.
bool is_letter_or_digit(char32_t c);

/// True when `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

/// `text` without White_Space characters at either end.
std::string_view trim_white_space(std::string_view text);

/// True when `name` has 1 to 64 characters, no white space at either end,
/// only letters, digits, spaces, ".", "-" and "_", no invisible character and
/// at least one letter or digit.
bool is_valid_session_name(std::string_view name);

/// The label of `text` before trimming: invisible characters dropped (they do
/// not count), letters, digits and name punctuation kept, every other
/// character turned into "_", cut after `limit` characters.
std::string safe_name_chars(std::string_view text, std::size_t limit);

/// A label for showing an outside name: `safe_name_chars` with 64, trimmed of
/// white space; "unknown" when nothing is left. Never empty.
std::string display_name(std::string_view text);

/// A message body with carriage return + line feed and lone carriage returns
/// turned into line feeds and every invisible character dropped. Tabs and
/// line feeds stay; nothing is trimmed or cut.
std::string clean_body(std::string_view body);

/// A one-line text: invisible characters dropped (they do not count), every
/// white-space character left turned into one space, at most `limit`
/// characters kept.
std::string strip_invisible(std::string_view text, std::size_t limit);

}  // namespace bridge::text
