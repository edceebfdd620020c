#pragma once
// What the fuzz targets share: the input as text, and the checks that stop a
// run with a readable report. A failed check aborts, so libFuzzer saves the
// input and the run fails like a crash.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace fuzz {

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

/// Bytes as a C string literal's content: printable ASCII as is, the rest as \xNN.
inline std::string escaped(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7f && c != '\\' && c != '"') {
      out += static_cast<char>(c);
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

[[noreturn]] inline void fail(std::string_view what, std::string_view detail = {}) {
  std::fprintf(stderr, "check failed: %.*s\n", static_cast<int>(what.size()), what.data());
  if (!detail.empty()) std::fprintf(stderr, "  \"%s\"\n", escaped(detail).c_str());
  std::abort();
}

/// Splits the input into its first byte, which picks what the rest is read
/// as, and the rest. An empty input picks 0 and has no rest.
struct Picked {
  unsigned choice;
  std::string_view rest;
};
inline Picked pick(std::string_view input, unsigned choices) {
  if (input.empty()) return {0, input};
  return {static_cast<unsigned char>(input[0]) % choices, input.substr(1)};
}

/// The round trip of a reader with a writer: a value that was read writes
/// back to a text that reads again, and reads as the same value.
template <class Value, class Read, class Write>
void round_trip(std::string_view what, const Value& first, Read read, Write write) {
  const std::string written = write(first);
  auto again = read(std::string_view(written));
  if (!again) fail(std::string(what) + ": what was written does not read back: " + again.error().message, written);
  if (!(*again == first)) fail(std::string(what) + ": what was written reads back different", written);
}

}  // namespace fuzz
