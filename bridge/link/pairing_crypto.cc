/*
 * Implements the pairing and asking constructions with libsodium. A small streaming SHA-256 helper
 * hashes labelled texts, mostly joined by LF, into the seal key, the commitment and the comparison
 * code. `seal` and `open` run ChaCha20-Poly1305 (IETF) under that key with the ask's associated
 * data. Answers are Ed25519 signatures over `answer_text`. Hex from a peer is length-checked
 * before it is decoded, and each derived key is wiped with `sodium_memzero` as soon as its one use
 * is done.
 */
#include "bridge/link/pairing_crypto.h"

#include <sodium.h>

#include <cstdint>
#include <tuple>
#include <vector>

#include "bridge/util/ids.h"
#include "bridge/util/sodium_init.h"

namespace bridge::pairing {

namespace {

// Only the first 12 bytes of a 32-byte draw become the nonce; the other 20 are dropped.
constexpr std::size_t kNonceBytes = crypto_aead_chacha20poly1305_ietf_NPUBBYTES;  // 12
// The tag adds 16 bytes to every ciphertext, so a 100-byte question seals to 116 bytes, which is
// 232 hex characters.
constexpr std::size_t kTagBytes = crypto_aead_chacha20poly1305_ietf_ABYTES;       // 16
static_assert(kNonceBytes == 12 && kTagBytes == 16 && crypto_hash_sha256_BYTES == 32);

// The library declares its pointers non-null even for empty inputs; an empty
// view may have a null data pointer.
const unsigned char* bytes_of(std::string_view s) {
  // Static, so the returned pointer stays valid after the function returns.
  static const unsigned char empty = 0;
  return s.empty() ? &empty : reinterpret_cast<const unsigned char*>(s.data());
}

// Hex of any even length, either case; none otherwise.
std::optional<std::vector<std::uint8_t>> hex_bytes(std::string_view text) {
  // Two hex characters make one byte, so "abc" gives none, while an empty text gives an empty
  // vector.
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out(text.size() / 2);
  if (!ids::from_hex(text, out)) return std::nullopt;
  return out;
}

// Each object hashes one text; `finish` writes the digest and then zeroes the state.
class Sha256 {
 public:
  Sha256() { crypto_hash_sha256_init(&state_); }
  Sha256& add(std::string_view s) {
    crypto_hash_sha256_update(&state_, bytes_of(s), s.size());
    return *this;
  }
  Sha256& add(std::span<const std::uint8_t> b) {
    crypto_hash_sha256_update(&state_, b.data(), b.size());
    return *this;
  }
  // The trailing LF keeps adjacent fields apart, so "ab","c" and "a","bc" hash differently.
  Sha256& line(std::string_view s) { return add(s).add("\n"); }
  KeyBytes finish() {
    KeyBytes digest{};
    crypto_hash_sha256_final(&state_, digest.data());
    sodium_memzero(&state_, sizeof state_);
    return digest;
  }

 private:
  crypto_hash_sha256_state state_;
};

}  // namespace

// The asker serial is grouped here, so both sides must start from the same serial text; any
// difference changes the associated data and the tag fails to open.
std::string ask_associated_data(std::string_view asker_serial, std::string_view asking, std::string_view id) {
  std::string out = show_grouped(asker_serial);
  out.push_back('\n');
  out.append(asking);
  out.push_back('\n');
  out.append(id);
  return out;
}

// For example, yes=true gives six lines: the label, the grouped asker, the grouped answerer,
// asking, id and "true".
std::string answer_text(const AnswerFacts& facts) {
  std::string out(kAnswerLabel);
  for (const std::string& line :
       {show_grouped(facts.asker), show_grouped(facts.answerer), facts.asking, facts.id}) {
    out.push_back('\n');
    out.append(line);
  }
  out.push_back('\n');
  out.append(facts.yes ? "true" : "false");
  return out;
}

std::optional<KeyBytes> seal_key(const ApprovalKeys& own, std::string_view peer_seal) {
  KeyBytes peer{};
  // Exactly 64 hex characters are accepted; the length is checked before decoding.
  if (peer_seal.size() != 2 * peer.size() || !ids::from_hex(peer_seal, peer)) return std::nullopt;
  std::optional<KeyBytes> shared = own.agree(peer);
  if (!shared) return std::nullopt;
  KeyBytes key = Sha256().add(kSealLabel).add(*shared).finish();
  // Only the hashed key leaves this function; the raw shared secret is wiped here.
  sodium_memzero(shared->data(), shared->size());
  return key;
}

std::optional<Sealed> seal(const ApprovalKeys& own, const PublicKeys& peer, std::string_view associated,
                           std::string_view plaintext, platform::RandomSource& random) {
  if (!ensure_sodium()) return std::nullopt;
  // The draw comes before key agreement, so a failed draw returns before any key exists to wipe.
  auto draw = random_bytes(random);
  if (!draw) return std::nullopt;
  std::optional<KeyBytes> key = seal_key(own, peer.seal);
  if (!key) return std::nullopt;
  std::vector<std::uint8_t> sealed(plaintext.size() + kTagBytes);
  unsigned long long sealed_size = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(sealed.data(), &sealed_size, bytes_of(plaintext), plaintext.size(),
                                            bytes_of(associated), associated.size(), nullptr, draw->data(),
                                            key->data());
  sodium_memzero(key->data(), key->size());
  // Shrinks the buffer to the size the library reports, which for this construction is the
  // plaintext length plus 16.
  sealed.resize(sealed_size);
  return Sealed{ids::to_hex(std::span<const std::uint8_t>(draw->data(), kNonceBytes)), ids::to_hex(sealed)};
}

std::optional<std::string> open(const ApprovalKeys& own, const PublicKeys& peer, std::string_view associated,
                                std::string_view seal_nonce, std::string_view sealed) {
  if (!ensure_sodium()) return std::nullopt;
  std::array<std::uint8_t, kNonceBytes> nonce{};
  if (seal_nonce.size() != 2 * nonce.size() || !ids::from_hex(seal_nonce, nonce)) return std::nullopt;
  auto ciphertext = hex_bytes(sealed);
  if (!ciphertext) return std::nullopt;
  // A text shorter than a tag cannot open; the library is not handed one.
  if (ciphertext->size() < kTagBytes) return std::nullopt;
  std::optional<KeyBytes> key = seal_key(own, peer.seal);
  if (!key) return std::nullopt;
  std::string plaintext(ciphertext->size(), '\0');
  unsigned long long plaintext_size = 0;
  // Refuses a wrong tag, key or associated data.
  int opened = crypto_aead_chacha20poly1305_ietf_decrypt(
      reinterpret_cast<unsigned char*>(plaintext.data()), &plaintext_size, nullptr, ciphertext->data(),
      ciphertext->size(), bytes_of(associated), associated.size(), nonce.data(), key->data());
  sodium_memzero(key->data(), key->size());
  if (opened != 0) return std::nullopt;
  plaintext.resize(plaintext_size);
  return plaintext;
}

std::string sign_answer(const ApprovalKeys& own, const AnswerFacts& facts) {
  return ids::to_hex(own.sign(answer_text(facts)));
}

bool verify_answer(const AnswerFacts& facts, const PublicKeys& signer, std::string_view signature) {
  if (!ensure_sodium()) return false;
  KeyBytes key{};
  if (signer.sign.size() != 2 * key.size() || !ids::from_hex(signer.sign, key)) return false;
  std::array<std::uint8_t, crypto_sign_BYTES> sig{};
  if (signature.size() != 2 * sig.size() || !ids::from_hex(signature, sig)) return false;
  // Verification refuses a key that is not a valid point or has small order.
  std::string text = answer_text(facts);
  return crypto_sign_verify_detached(sig.data(), bytes_of(text), text.size(), key.data()) == 0;
}

std::string promise(const PublicKeys& keys, std::string_view nonce) {
  return ids::to_hex(Sha256().line(kPromiseLabel).line(keys.sign).line(keys.seal).line(nonce).finish());
}

std::expected<Promise, IoError> make_promise(const PublicKeys& own, platform::RandomSource& random) {
  auto draw = random_bytes(random);
  if (!draw) return std::unexpected(std::move(draw.error()));
  std::string nonce = ids::to_hex(*draw);
  std::string commit = promise(own, nonce);
  return Promise{std::move(nonce), std::move(commit)};
}

// The nonce must be exactly 64 hex characters; `promise` emits lowercase hex, and the result is
// compared as text.
bool check_promise(const PublicKeys& peer, std::string_view commit, std::string_view nonce) {
  KeyBytes bytes{};
  if (nonce.size() != 2 * bytes.size() || !ids::from_hex(nonce, bytes)) return false;
  return promise(peer, nonce) == commit;
}

std::string comparison_code(const PublicKeys& own, std::string_view own_nonce, const PublicKeys& peer,
                            std::string_view peer_nonce) {
  // string_view compares bytes as unsigned, a prefix before its extensions;
  // when all three texts are equal the own party stays first.
  auto own_key = std::tuple(std::string_view(own.sign), std::string_view(own.seal), own_nonce);
  auto peer_key = std::tuple(std::string_view(peer.sign), std::string_view(peer.seal), peer_nonce);
  // Tuples compare sign first, then seal, then nonce. The smaller party is hashed first, so both
  // computers hash the same sequence.
  const bool own_first = own_key <= peer_key;
  auto first = own_first ? own_key : peer_key;
  auto second = own_first ? peer_key : own_key;

  Sha256 hash;
  hash.add(kCodeLabel);
  for (const auto& [sign, seal, nonce] : {first, second}) hash.line(sign).line(seal).line(nonce);
  KeyBytes digest = hash.finish();

  std::uint64_t value = 0;
  // Reads the first 8 digest bytes as a big-endian number and keeps its last eight decimal digits.
  // For example, 123456789012 becomes 56789012 and shows as "5678 9012".
  for (int i = 0; i < 8; ++i) value = (value << 8) | digest[static_cast<std::size_t>(i)];
  value %= 100'000'000;
  auto four = [](std::uint64_t n) {
    std::string s(4, '0');
    // Pads with leading zeros, so 42 becomes "0042".
    for (int i = 3; i >= 0; --i, n /= 10) s[static_cast<std::size_t>(i)] = static_cast<char>('0' + n % 10);
    return s;
  };
  return four(value / 10'000) + " " + four(value % 10'000);
}

}  // namespace bridge::pairing
