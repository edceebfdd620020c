#pragma once
// trusted.json: the person's other computers that this broker knows by their
// public key, each with a name and two marks telling how it was paired. The
// system only reads the file; it is read afresh at every call, uncached.
//
// The file holds one JSON array of SavedPeer elements:
//   {"public":"<64 hex>","name":"...","through_controller":false,"over_internet":false}
// the two marks optional (false), unknown keys skipped, a key given twice
// refused; an element may also be an array of these values in this order.

#include <expected>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "bridge/util/error.h"
#include "bridge/records/identity.h"
#include "bridge/util/json.h"

namespace bridge::records {

/// One element of trusted.json as written.
struct SavedPeer {
  /// The peer's 32-byte public key as hex text of either case ("public").
  std::string public_key;
  std::string name;
  bool through_controller = false;
  bool over_internet = false;

  bool operator==(const SavedPeer&) const = default;
};

json::Status decode(const json::Value& v, SavedPeer& out);

}  // namespace bridge::records

namespace bridge::identity {

/// One saved peer as loaded.
struct TrustedPeer {
  /// Derived from the public key as this computer's own serial is.
  Serial serial;
  /// The key as 64 lowercase hex characters.
  std::string public_key;
  std::string name;

  bool operator==(const TrustedPeer&) const = default;
};

/// The loaded content of trusted.json.
struct TrustedComputers {
  /// One entry per element, in file order (a key given twice gives two).
  std::vector<TrustedPeer> peers;
  /// Serials of the peers paired through the computer in control of this one.
  std::set<Serial> through_controller;
  /// Serials of the peers paired over the internet.
  std::set<Serial> over_internet;

  /// Whether `serial` is one of the peers.
  bool is_peer(const Serial& serial) const;
};

/// Reads `folder`/trusted.json. A missing file gives no peers. Any other
/// read failure gives BridgeError::io; a file that is not an array of saved
/// peers gives BridgeError::damaged("trusted.json: <reader's message>"), and
/// a key that is not 64 hex digits BridgeError::damaged("trusted.json: a
/// badly written key"). No partial result; the file is never changed.
std::expected<TrustedComputers, BridgeError> load_trusted(const std::filesystem::path& folder);

}  // namespace bridge::identity
