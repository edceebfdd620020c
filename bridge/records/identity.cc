#include "bridge/records/identity.h"

#include <sodium.h>

#include <cstdint>

#include "bridge/util/ids.h"
#include "bridge/util/sodium_init.h"
#include "bridge/util/text.h"
#include "platform/fs.h"

namespace bridge::identity {

namespace {

// Hashed before the key bytes so that serials belong to this derivation
// alone. Every program uses this one value; changing it changes every serial.
constexpr std::string_view kSerialLabel = "mirelot-serial-v1";
static_assert(kSerialLabel.size() == 17, "the serial label is exactly 17 bytes");

// Bytes of the digest that make a serial: 13 bytes give 20 five-bit symbols.
constexpr std::size_t kSerialBytes = 13;
static_assert(kSerialBytes * 8 / 5 == kSerialLength);

constexpr std::string_view kKeyFile = "computer.key";

// Zeroes a buffer that held key material when it goes out of scope.
class Wipe {
 public:
  Wipe(void* data, std::size_t size) : data_(data), size_(size) {}
  Wipe(const Wipe&) = delete;
  Wipe& operator=(const Wipe&) = delete;
  ~Wipe() { sodium_memzero(data_, size_); }

 private:
  void* data_;
  std::size_t size_;
};

// The key held in a key file's text: 64 hex digits of either case, with any
// White_Space around them. Nothing when the text is not UTF-8 or holds
// anything else.
bool read_key(std::string_view content, std::span<std::uint8_t, 32> key) {
  return text::is_valid_utf8(content) && ids::from_hex(text::trim_white_space(content), key);
}


}  // namespace

std::optional<std::string> normalize_serial(std::string_view text, std::size_t count) {
  std::string out;
  out.reserve(count);
  // Every accepted character is ASCII, so walking bytes is walking characters:
  // any byte from 0x80 up starts or continues a character from U+0080 up (or
  // is not UTF-8 at all), and either way the text is refused.
  for (char raw : text) {
    char c = raw;
    if (c == ' ' || c == '-') continue;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c == 'I' || c == 'L') c = '1';
    if (c == 'O') c = '0';
    if (kAlphabet.find(c) == std::string_view::npos) return std::nullopt;
    out.push_back(c);
  }
  if (out.size() != count) return std::nullopt;
  return out;
}

std::expected<Serial, BridgeError> parse_serial(std::string_view text) {
  auto canonical = normalize_serial(text, kSerialLength);
  if (!canonical) return std::unexpected(BridgeError::bad_serial());
  return Serial::from_canonical(std::move(*canonical));
}

std::string encode_serial(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 8 / 5);
  std::uint32_t bits = 0;  // only the low `pending` bits matter
  unsigned pending = 0;
  for (std::uint8_t b : bytes) {
    bits = (bits << 8) | b;
    pending += 8;
    while (pending >= 5) {
      pending -= 5;
      out.push_back(kAlphabet[(bits >> pending) & 0x1F]);
    }
    bits &= (1u << pending) - 1;
  }
  return out;
}

Serial serial_from_key(std::span<const std::uint8_t, 32> key) {
  ensure_sodium();
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(kSerialLabel.data()),
                            kSerialLabel.size());
  crypto_hash_sha256_update(&state, key.data(), key.size());
  std::uint8_t digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state, digest);
  // The hash state held the key bytes.
  sodium_memzero(&state, sizeof state);
  return Serial::from_canonical(encode_serial(std::span<const std::uint8_t>(digest, kSerialBytes)));
}

json::Status decode_serial(const json::Value& v, Serial& out) {
  std::string text;
  if (auto r = json::decode(v, text); !r) return r;
  auto serial = parse_serial(text);
  if (!serial) return json::fail(serial.error().text());
  out = std::move(*serial);
  return {};
}

std::expected<Serial, IoError> load_computer_serial(const std::filesystem::path& folder,
                                                    platform::RandomSource& random) {
  const std::filesystem::path path = folder / kKeyFile;
  std::array<std::uint8_t, 32> key{};
  Wipe wipe_key(key.data(), key.size());

  auto content = platform::fs::read_file(path);
  if (content) {
    Wipe wipe_content(content->data(), content->size());
    // A key that reads is kept as it stands: upper-case digits or a line end
    // are no reason to rewrite the file.
    if (read_key(*content, key)) return serial_from_key(key);
  } else if (content.error().kind != IoKind::NotFound) {
    // A file that is there but cannot be read (denied, a folder, an I/O
    // fault) may still hold this computer's key; replacing it would change
    // the serial for good and break every pairing. Report it instead.
    return std::unexpected(std::move(content.error()));
  }

  // Missing or holding no valid key: make a new one.
  if (auto drawn = ids::fill_random(key, random); !drawn) return std::unexpected(std::move(drawn.error()));
  std::string hex = ids::to_hex(key);
  Wipe wipe_hex(hex.data(), hex.size());
  if (auto written = platform::fs::replace_file(path, hex); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return serial_from_key(key);
}

}  // namespace bridge::identity
