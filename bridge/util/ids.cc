/*
 * Draws random bytes from a supplied source and converts between bytes and lowercase hex text.
 * random_hex uses fill_random for the draw and to_hex for the encoding, then wipes the raw bytes
 * once the text exists. from_hex reverses to_hex and also accepts uppercase digits.
 */
#include "bridge/util/ids.h"

#include <sodium.h>

#include <vector>

namespace bridge::ids {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Gives a digit's value 0..15 in either case, or -1 so that from_hex can refuse the pair.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::expected<void, platform::IoError> fill_random(std::span<std::uint8_t> out, platform::RandomSource& random) {
  auto drawn = random.fill(std::as_writable_bytes(out));
  if (!drawn) {
    // Whatever the source wrote before failing is discarded.
    sodium_memzero(out.data(), out.size());
    platform::IoError e = std::move(drawn.error());
    // Every source failure is reported with kind Other, whatever kind the source gave; the rest of
    // the source's error is kept.
    e.kind = platform::IoKind::Other;
    return std::unexpected(std::move(e));
  }
  return {};
}

std::expected<std::string, platform::IoError> random_hex(std::size_t n, platform::RandomSource& random) {
  if (n == 0) return std::string();
  std::vector<std::uint8_t> bytes(n);
  if (auto drawn = fill_random(bytes, random); !drawn) return std::unexpected(std::move(drawn.error()));
  std::string out = to_hex(bytes);
  // Tokens are secrets; leave no copy of their bytes behind.
  sodium_memzero(bytes.data(), bytes.size());
  return out;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Sizing first lets each byte fill its two slots directly: byte 0x3A at index 0 writes out[0] =
  // '3' and out[1] = 'a'.
  out.resize(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kHexDigits[bytes[i] >> 4];
    out[2 * i + 1] = kHexDigits[bytes[i] & 0x0F];
  }
  return out;
}

bool from_hex(std::string_view text, std::span<std::uint8_t> out) {
  // Checking the length first makes an odd length or a wrong byte count fail before anything is
  // written to out.
  if (text.size() != out.size() * 2) return false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    int high = hex_value(text[2 * i]);
    int low = hex_value(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    out[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return true;
}

}  // namespace bridge::ids
