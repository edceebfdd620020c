// The text rules every outside name and body passes through. Each result is
// well-formed UTF-8 within its character limit, a second pass changes
// nothing, and a valid session name shows as itself. The first byte is the
// limit of the one-line form; the rest is the text.

#include <string>

#include "bridge/util/text.h"
#include "fuzz/check.h"

using namespace bridge;

namespace {

// Characters of well-formed UTF-8: the bytes that are not continuations.
std::size_t chars_of(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char c : text) count += (c & 0xC0) != 0x80;
  return count;
}

void well_formed(std::string_view what, const std::string& result, std::size_t limit) {
  if (!text::is_valid_utf8(result)) fuzz::fail(std::string(what) + " is not well-formed UTF-8", result);
  if (chars_of(result) > limit) fuzz::fail(std::string(what) + " is over its limit", result);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = fuzz::text_of(data, size);
  if (input.empty()) return 0;
  const std::size_t limit = static_cast<unsigned char>(input.front());
  const std::string_view text = input.substr(1);

  const std::string name = text::display_name(text);
  well_formed("a display name", name, text::kNameMaxChars);
  if (name.empty()) fuzz::fail("a display name is empty", text);
  if (text::display_name(name) != name) fuzz::fail("a display name changes on a second pass", name);
  if (text::is_valid_session_name(text)) {
    if (!text::is_valid_utf8(text)) fuzz::fail("a valid session name is not well-formed UTF-8", text);
    if (name != text) fuzz::fail("a valid session name does not show as itself", text);
  }

  const std::string body = text::clean_body(text);
  well_formed("a cleaned body", body, SIZE_MAX);
  if (body.find('\r') != std::string::npos) fuzz::fail("a cleaned body keeps a carriage return", body);
  if (text::clean_body(body) != body) fuzz::fail("a cleaned body changes on a second pass", body);

  const std::string line = text::strip_invisible(text, limit);
  well_formed("a one-line form", line, limit);
  if (line.find_first_of("\n\t\r") != std::string::npos) fuzz::fail("a one-line form breaks its line", line);
  if (text::strip_invisible(line, limit) != line) fuzz::fail("a one-line form changes on a second pass", line);

  const std::string_view trimmed = text::trim_white_space(text);
  if (trimmed.data() < text.data() || trimmed.data() + trimmed.size() > text.data() + text.size()) {
    fuzz::fail("a trimmed text is not within the text", text);
  }
  return 0;
}
