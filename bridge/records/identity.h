#pragma once
// This computer's identity: the serial derived from a 32-byte key, its
// lenient reading and canonical writing, and the key file `computer.key`.

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "bridge/util/error.h"
#include "bridge/util/json.h"
#include "platform/random.h"

namespace bridge {

/// A computer's serial: exactly 20 symbols of "0123456789ABCDEFGHJKMNPQRSTVWXYZ",
/// upper case, no separators. Only `identity::parse_serial`,
/// `identity::normalize_serial` (through `Serial::from_canonical`) and
/// `identity::serial_from_key` make one, so it always holds the canonical form.
class Serial {
 public:
  Serial() = default;  // empty; only as a placeholder before a read fills it
  const std::string& text() const { return text_; }
  bool empty() const { return text_.empty(); }
  auto operator<=>(const Serial&) const = default;

  /// Wraps a text that is already canonical. For the makers above.
  static Serial from_canonical(std::string text) {
    Serial s;
    s.text_ = std::move(text);
    return s;
  }

 private:
  std::string text_;
};

namespace identity {

/// The 32 symbols of a serial, in value order.
inline constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
/// Symbols in a serial.
inline constexpr std::size_t kSerialLength = 20;

/// The canonical text of exactly `count` symbols, or nothing: letters are
/// upper-cased, I and L read as 1, O as 0, spaces and "-" skipped anywhere;
/// any other character fails.
std::optional<std::string> normalize_serial(std::string_view text, std::size_t count);

/// A serial from a typed or received text, or BridgeError::BadSerial.
std::expected<Serial, BridgeError> parse_serial(std::string_view text);

/// Bytes as alphabet symbols, 5 bits a symbol, leftover bits dropped.
std::string encode_serial(std::span<const std::uint8_t> bytes);

/// The serial of a 32-byte key.
Serial serial_from_key(std::span<const std::uint8_t, 32> key);

/// Reads a serial member value: a JSON string that normalises to 20 symbols.
json::Status decode_serial(const json::Value& v, Serial& out);

/// This computer's serial for a person: reads `computer.key` in `folder`,
/// making and writing a new key when the file is missing or holds no valid
/// key. A read that fails for another reason returns its error and writes
/// nothing.
std::expected<Serial, IoError> load_computer_serial(const std::filesystem::path& folder,
                                                    platform::RandomSource& random = platform::system_random());

}  // namespace identity

/// JSON of a serial member: a string holding the canonical text.
inline void encode(std::string& out, const Serial& s) { json::write_string(out, s.text()); }
inline json::Status decode(const json::Value& v, Serial& out) { return identity::decode_serial(v, out); }

namespace records {

/// Appends `"name":"<serial>"` to an object being written.
inline void write_serial_field(json::ObjectWriter& w, std::string_view name, const Serial& s) { w.field(name, s); }

}  // namespace records

}  // namespace bridge
