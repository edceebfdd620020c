#pragma once
// A person's broker keys, the brokers it trusts on the person's other
// computers, and the consent messages that brokers exchange.
//
// `ApprovalKeys` is the broker's own pair: an Ed25519 signing key, with which
// it signs answers to other computers' questions, and an X25519 static secret,
// from which two brokers agree the key that seals their questions. It lives
// in `approval.key` as "<sign hex> <seal hex>" (129 characters, no line end)
// and is made only when that file is missing. `PublicKeys` is its public half
// as two 64-character lowercase hex texts, handed to another broker during
// pairing. `TrustedBrokers` maps the grouped serial of each paired computer to
// its `PublicKeys` and lives in `trusted-brokers.json`. Both files are
// replaced atomically.
//
// `BetweenBrokers` is one consent message (the body of a frame on the consent
// channel); `SealedQuestion` is the plaintext sealed inside an ask. The
// constructions that make and check their crypto fields are in
// pairing_crypto.h.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "bridge/records/identity.h"
#include "bridge/util/json.h"
#include "bridge/records/records.h"
#include "platform/io_error.h"
#include "platform/random.h"

namespace bridge::pairing {

/// 32 bytes: a secret, a public key or a pairing nonce.
using KeyBytes = std::array<std::uint8_t, 32>;

inline constexpr std::string_view kApprovalKeyFile = "approval.key";
inline constexpr std::string_view kTrustedBrokersFile = "trusted-brokers.json";

/// The public half of a broker's pair, each 64 lowercase hex characters as
/// its owner wrote them. Held as texts; the constructions check them on use.
struct PublicKeys {
  std::string sign;  // Ed25519 public key
  std::string seal;  // X25519 public key

  bool operator==(const PublicKeys&) const = default;
};

/// A broker's own key pair. The secret bytes never leave the object except
/// into `approval.key`, and are overwritten with zeros when it goes. Movable,
/// not copyable, so no stray copy of the secrets outlives its owner.
class ApprovalKeys {
 public:
  /// The pair made from a 32-byte Ed25519 secret and a 32-byte X25519 secret
  /// (stored as given; clamping happens on each use).
  static ApprovalKeys from_secrets(const KeyBytes& sign, const KeyBytes& seal);

  ApprovalKeys(ApprovalKeys&& other) noexcept;
  ApprovalKeys& operator=(ApprovalKeys&& other) noexcept;
  ApprovalKeys(const ApprovalKeys&) = delete;
  ApprovalKeys& operator=(const ApprovalKeys&) = delete;
  ~ApprovalKeys();

  /// The Ed25519 public key of `sign`.
  const KeyBytes& sign_public() const { return sign_public_; }
  /// The X25519 public key of `seal` (clamped secret times the base point).
  KeyBytes seal_public() const;

  /// The deterministic Ed25519 signature of `message`.
  std::array<std::uint8_t, 64> sign(std::string_view message) const;
  /// X25519 of the own secret and `peer`; none when the result is all zero
  /// (a low-order peer key), which would make a key anyone can compute.
  std::optional<KeyBytes> agree(const KeyBytes& peer) const;

  /// The content of `approval.key`: sign hex, one space, seal hex. The caller
  /// wipes the text after use.
  std::string file_text() const;

 private:
  ApprovalKeys() = default;
  void wipe();

  std::array<std::uint8_t, 64> sign_secret_{};  // the 32-byte secret followed by the public key
  KeyBytes sign_public_{};
  KeyBytes seal_secret_{};
};

/// Reads `approval.key` in `folder`. When the file is missing, makes a fresh
/// pair, writes it by atomic replace and gives it; a failed draw or write is
/// given back and no pair is used. A file that exists but cannot be read
/// gives the read's error; one that is not UTF-8 or holds fewer than two
/// 32-byte hex tokens gives kind InvalidData, "the approval key is damaged".
/// Nothing is written in those cases.
std::expected<ApprovalKeys, IoError> load_approval_keys(const std::filesystem::path& folder,
                                                        platform::RandomSource& random = platform::system_random());

/// A fresh pair from two draws of 32 bytes, or the source's error.
std::expected<ApprovalKeys, IoError> new_approval_keys(platform::RandomSource& random = platform::system_random());

/// The next token of `tokens` that is hex (either case) of exactly 32 bytes;
/// `tokens` is advanced past it (past every token when none is found).
std::optional<KeyBytes> parse_secret(std::span<const std::string_view>& tokens);

/// The public half of a pair.
PublicKeys public_keys(const ApprovalKeys& keys);

/// Appends {"sign":...,"seal":...}.
void write_public_keys(std::string& out, const PublicKeys& keys);
/// Appends the object as the value of member `name`.
void write_public_keys_field(json::ObjectWriter& w, std::string_view name, const PublicKeys& keys);
/// Reads the object (both keys required, others skipped) or the two-element array.
json::Result<PublicKeys> read_public_keys(const json::Value& v);

json::Status decode(const json::Value& v, PublicKeys& out);
inline void encode(std::string& out, const PublicKeys& keys) { write_public_keys(out, keys); }

/// Grouped serial of each trusted computer -> its public keys, in byte order.
using TrustedBrokers = std::map<std::string, PublicKeys>;

/// Reads `trusted-brokers.json` in `folder`. A missing file gives an empty
/// map. A file that cannot be read or parsed is renamed to a free name ending
/// in ".damaged" (so the next save does not destroy it) and gives an empty map.
TrustedBrokers load_trusted_brokers(const std::filesystem::path& folder);

/// Replaces `trusted-brokers.json` in `folder` atomically with the map as one
/// compact object; the write's error otherwise.
std::expected<void, IoError> save_trusted_brokers(const TrustedBrokers& brokers, const std::filesystem::path& folder);

/// The keys stored under the grouped form of `serial`, or none.
std::optional<PublicKeys> trusted_keys(const TrustedBrokers& brokers, const Serial& serial);

/// `text` in pieces of 4 bytes joined by "-": a serial gives XXXX-XXXX-XXXX-XXXX-XXXX.
std::string show_grouped(std::string_view text);

/// 32 random bytes, or the source's error (kind Other).
std::expected<KeyBytes, IoError> random_bytes(platform::RandomSource& random = platform::system_random());

// ---------------------------------------------------------------------------
// Consent messages between brokers.

/// One consent message, tagged by "what".
struct BetweenBrokers {
  /// The sender's keys and its commitment to them and a nonce it keeps back;
  /// `answering` is true in the introduction sent back on receiving one.
  struct Introduce {
    PublicKeys keys;
    std::string commit;
    bool answering = false;
    bool operator==(const Introduce&) const = default;
  };
  /// The nonce behind the sender's commitment.
  struct Reveal {
    std::string nonce;
    bool operator==(const Reveal&) const = default;
  };
  /// A sealed question about message `id`; `asking` is the ask's own id.
  struct Ask {
    std::string asking;
    std::string id;
    std::string seal_nonce;
    std::string sealed;
    bool operator==(const Ask&) const = default;
  };
  /// The person's signed answer to an ask.
  struct Answer {
    std::string asking;
    std::string id;
    bool yes = false;
    std::string signature;
    bool operator==(const Answer&) const = default;
  };
  /// An earlier ask no longer needs an answer.
  struct Withdraw {
    std::string asking;
    bool operator==(const Withdraw&) const = default;
  };

  std::variant<Introduce, Reveal, Ask, Answer, Withdraw> value;

  bool operator==(const BetweenBrokers&) const = default;
};

/// The question sealed into an ask.
struct SealedQuestion {
  std::string to_session;
  std::string from_session;
  records::Tool from_tool = records::Tool::Claude;
  std::string from_computer;
  std::string text;
  std::optional<std::string> lasting_headline;  // shown after the asking computer's name when present

  bool operator==(const SealedQuestion&) const = default;
};

/// The compact JSON text: "what" first, then the variant's fields in order.
std::string write_between_brokers(const BetweenBrokers& message);
/// Reads one body: one object, "what" anywhere, every field required, unknown
/// keys skipped; a read error otherwise.
json::Result<BetweenBrokers> read_between_brokers(std::string_view body);

/// The compact JSON text, `lasting_headline` always written (null when absent).
std::string write_sealed_question(const SealedQuestion& question);
/// Reads opened plaintext; `lasting_headline` may be missing or null.
json::Result<SealedQuestion> read_sealed_question(std::string_view bytes);

}  // namespace bridge::pairing
