/*
 * Loads the trusted-peers file from a folder into TrustedComputers. The Fields list tells the
 * generic codec which SavedPeer members to read, and decode hands one element to it. load_trusted
 * then reads the file, parses it and decodes it as a vector. For each element it turns the hex key
 * into 32 bytes, derives a serial, records that serial in the mark sets and appends a TrustedPeer.
 * Parse, decode and key failures come back as damaged errors prefixed with the file name.
 */
#include "bridge/records/trusted.h"

#include <array>
#include <cstdint>

#include "bridge/util/codec.h"
#include "bridge/util/ids.h"
#include "platform/fs.h"

namespace bridge::codec {

using records::SavedPeer;

template <>
struct Fields<SavedPeer> {
  // The two Opt marks keep SavedPeer's default of false when an element leaves them out.
  static constexpr auto list =
      std::tuple{Req{"public", &SavedPeer::public_key}, Req{"name", &SavedPeer::name},
                 Opt{"through_controller", &SavedPeer::through_controller}, Opt{"over_internet", &SavedPeer::over_internet}};
};

}  // namespace bridge::codec

namespace bridge::records {

json::Status decode(const json::Value& v, SavedPeer& out) {
  return codec::decode_members(v, "SavedPeer", out, json::ArrayForm::Allow);
}

}  // namespace bridge::records

namespace bridge::identity {

namespace {

constexpr std::string_view kFileName = "trusted.json";

std::unexpected<BridgeError> damaged(std::string_view what) {
  return std::unexpected(BridgeError::damaged(std::string(kFileName) + ": " + std::string(what)));
}

}  // namespace

bool TrustedComputers::is_peer(const Serial& serial) const {
  for (const TrustedPeer& p : peers) {
    // This is a linear scan over peers, and the first match answers.
    if (p.serial == serial) return true;
  }
  return false;
}

std::expected<TrustedComputers, BridgeError> load_trusted(const std::filesystem::path& folder) {
  auto bytes = platform::fs::read_file(folder / kFileName);
  if (!bytes) {
    // A missing file is not an error: it yields an empty TrustedComputers.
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
    std::array<std::uint8_t, 32> key{};
    // The first bad key returns at once, so every peer already built is dropped with `trusted`.
    if (!ids::from_hex(peer.public_key, key)) return damaged("a badly written key");
    Serial serial = serial_from_key(key);
    // Both inserts must happen before the push_back below, which moves `serial` away.
    if (peer.through_controller) trusted.through_controller.insert(serial);
    if (peer.over_internet) trusted.over_internet.insert(serial);
    // The stored key is re-encoded from the decoded bytes rather than copied from peer.public_key.
    trusted.peers.push_back(TrustedPeer{std::move(serial), ids::to_hex(key), std::move(peer.name)});
  }
  return trusted;
}

}  // namespace bridge::identity
