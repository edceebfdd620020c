#pragma once
// The constructions of pairing and of approvals asked of another computer.
//
// Pairing: each broker commits to its public keys and a random nonce
// (`make_promise`), sends keys and commitment, then reveals the nonce; the
// receiver checks the commitment (`check_promise`) and both screens show the
// same `comparison_code`, which the person compares.
// Asking: a question is sealed with ChaCha20-Poly1305 under a key that the two
// brokers agree from their X25519 secrets (`seal`, `open`); the answer comes
// back with an Ed25519 signature over the facts it answers (`sign_answer`,
// `verify_answer`).
//
// Every function is pure apart from drawing random bytes. None reports an
// error text: a bad input (odd-length or non-hex text, a wrong decoded
// length, an invalid or low-order public key, a failed tag or signature, a
// commitment that does not match) gives none or false. Keys and texts from a
// peer are used exactly as received in hashes and orderings; only the key
// agreement and the signature check decode them. The four labels below are
// part of the protocol: every computer that pairs must use the same bytes.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/link/pairing.h"
#include "platform/io_error.h"
#include "platform/random.h"

namespace bridge::pairing {

/// Hashed directly before the X25519 shared secret to make the sealing key.
inline constexpr std::string_view kSealLabel = "mirelot.broker.seal.v1";
/// First line of the signed answer text.
inline constexpr std::string_view kAnswerLabel = "mirelot.broker.answer.v1";
/// First line of the commitment text.
inline constexpr std::string_view kPromiseLabel = "mirelot.broker.promise.v1";
/// Start of the comparison-code text, with no line end after it.
inline constexpr std::string_view kCodeLabel = "mirelot.broker.code.v1";
static_assert(kSealLabel.size() == 22 && kAnswerLabel.size() == 24 && kPromiseLabel.size() == 25 &&
              kCodeLabel.size() == 22);

/// What an answer's signature covers.
struct AnswerFacts {
  std::string asker;     // serial text of the computer that asked
  std::string answerer;  // serial text of the computer that answers
  std::string asking;    // the ask's id
  std::string id;        // the message id
  bool yes = false;
};

/// A sealed question: the nonce (24 hex) and the ciphertext with its tag (hex).
struct Sealed {
  std::string seal_nonce;
  std::string sealed;
};

/// A pairing commitment and the nonce behind it (64 hex each).
struct Promise {
  std::string nonce;
  std::string commit;
};

/// The associated data of an ask: grouped asker serial, LF, asking id, LF,
/// message id. Both sides build it; it never travels.
std::string ask_associated_data(std::string_view asker_serial, std::string_view asking, std::string_view id);

/// The signed text: answer label, grouped asker, grouped answerer, asking,
/// id and "true"/"false", joined by LF, no line end after the last.
std::string answer_text(const AnswerFacts& facts);

/// SHA-256(seal label || X25519(own seal secret, peer seal)). None when
/// `peer_seal` is not 32 bytes of hex or the agreement gives all zeros. The
/// caller wipes the key.
std::optional<KeyBytes> seal_key(const ApprovalKeys& own, std::string_view peer_seal);

/// Seals `plaintext` for the peer with `associated` as additional data under a
/// fresh 12-byte nonce. None when the draw fails or no key can be agreed.
std::optional<Sealed> seal(const ApprovalKeys& own, const PublicKeys& peer, std::string_view associated,
                           std::string_view plaintext, platform::RandomSource& random = platform::system_random());

/// The plaintext of a sealed question (hex of either case), or none when a
/// text is malformed, no key can be agreed, or the tag does not verify.
std::optional<std::string> open(const ApprovalKeys& own, const PublicKeys& peer, std::string_view associated,
                                std::string_view seal_nonce, std::string_view sealed);

/// The Ed25519 signature of the answer text, 128 lowercase hex characters.
std::string sign_answer(const ApprovalKeys& own, const AnswerFacts& facts);

/// True only when `signature` (64 bytes of hex) verifies over the answer text
/// under the signer's `sign` key.
bool verify_answer(const AnswerFacts& facts, const PublicKeys& signer, std::string_view signature);

/// SHA-256 of promise label, sign, seal and nonce, each followed by LF, as 64
/// lowercase hex characters. Texts are hashed as given.
std::string promise(const PublicKeys& keys, std::string_view nonce);

/// A fresh nonce and the commitment to `own` and it, or the source's error.
std::expected<Promise, IoError> make_promise(const PublicKeys& own,
                                             platform::RandomSource& random = platform::system_random());

/// True when `nonce` is 32 bytes of hex and `promise(peer, nonce)` equals
/// `commit` byte for byte (so an uppercase commitment never matches).
bool check_promise(const PublicKeys& peer, std::string_view commit, std::string_view nonce);

/// The nine-character code "dddd dddd" both screens show. The two parties are
/// put in a fixed order first, so swapping them gives the same code.
std::string comparison_code(const PublicKeys& own, std::string_view own_nonce, const PublicKeys& peer,
                            std::string_view peer_nonce);

}  // namespace bridge::pairing
