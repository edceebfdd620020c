/*
 * Reads the person's list of trusted computers from trusted.json in a given folder. A missing file
 * gives an empty list and any other read error passes on. A file that does not parse, does not
 * decode as a list of SavedPeer records, or holds a key that is not 64 hex digits fails as
 * damaged. Each saved key is decoded, turned into a serial, and kept beside its name as lowercase
 * hex, and the two flags put that serial into the through_controller and over_internet sets.
 */
#include "bridge/trusted.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/fs.h"

namespace bridge::records {

json::Status decode(const json::Value& v, SavedPeer& out) {
  // ArrayForm::Allow lets a peer be given as an array as well as an object; the two flags read as
  // false when absent.
  json::Record r(v, "SavedPeer", json::ArrayForm::Allow);
  r.req("public", out.public_key)
      .req("name", out.name)
      .opt("through_controller", out.through_controller, false)
      .opt("over_internet", out.over_internet, false);
  return r.finish();
}

}  // namespace bridge::records

namespace bridge::identity {

namespace {

constexpr std::string_view kFileName = "trusted.json";

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The 32 bytes of a key written as 64 hex digits of either case.
std::optional<std::array<std::uint8_t, 32>> decode_key(std::string_view hex) {
  std::array<std::uint8_t, 32> key{};
  // Exactly 64 digits are needed: a shorter or longer string, or any non-hex character, gives none
  // rather than a partial key.
  if (hex.size() != 2 * key.size()) return std::nullopt;
  for (std::size_t i = 0; i < key.size(); ++i) {
    int high = hex_digit(hex[2 * i]);
    int low = hex_digit(hex[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // The first digit of each pair is the high nibble, so "Af" gives 0xA << 4 | 0xF = 175.
    key[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return key;
}

std::string lower_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // Each byte becomes two digits, high nibble first, so 175 (0xAF) is written "af" whatever case
    // the file used.
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

std::unexpected<BridgeError> damaged(std::string_view what) {
  // The message is prefixed with the file name, so the error says which file is damaged.
  return std::unexpected(BridgeError::damaged(std::string(kFileName) + ": " + std::string(what)));
}

}  // namespace

bool TrustedComputers::is_peer(const Serial& serial) const {
  // A linear scan comparing serials; false for an empty list.
  for (const TrustedPeer& p : peers) {
    if (p.serial == serial) return true;
  }
  return false;
}

std::expected<TrustedComputers, BridgeError> load_trusted(const std::filesystem::path& folder) {
  auto bytes = platform::fs::read_file(folder / kFileName);
  if (!bytes) {
    // A missing file is not an error: it means no computer is trusted yet.
    if (bytes.error().kind == platform::IoKind::NotFound) return TrustedComputers{};
    return std::unexpected(BridgeError::io(bytes.error()));
  }
  auto document = json::parse(*bytes);
  if (!document) return damaged(document.error().message);
  std::vector<records::SavedPeer> saved;
  if (auto read = json::decode(*document, saved); !read) return damaged(read.error().message);

  TrustedComputers trusted;
  trusted.peers.reserve(saved.size());
  for (records::SavedPeer& peer : saved) {
    auto key = decode_key(peer.public_key);
    // One badly written key rejects the whole file instead of skipping that peer, so no partial
    // list is returned.
    if (!key) return damaged("a badly written key");
    Serial serial = serial_from_key(*key);
    if (peer.through_controller) trusted.through_controller.insert(serial);
    if (peer.over_internet) trusted.over_internet.insert(serial);
    // The key is written back from its decoded bytes, so an uppercase key in the file ends up in
    // lowercase; the name is moved out of a saved record that is not used again.
    trusted.peers.push_back(TrustedPeer{std::move(serial), lower_hex(*key), std::move(peer.name)});
  }
  return trusted;
}

}  // namespace bridge::identity
