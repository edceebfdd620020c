/*
 * Keeps this broker's approval key pair and the public keys of the brokers it trusts, and converts
 * the consent messages brokers exchange. The pair comes from approval.key, which holds two hex
 * secrets separated by white space; a missing file leads to a fresh random pair that is written
 * before it is returned, while an unreadable or damaged file is an error. Temporary copies of
 * secret bytes are zeroed with sodium_memzero once used, and ApprovalKeys zeroes its own secrets
 * on move and destruction. Trusted brokers are a JSON object keyed by grouped serial text, and a
 * file that cannot be read or parsed is set aside and reads as empty.
 */
#include "bridge/link/pairing.h"

#include <sodium.h>

#include <utility>
#include <vector>

#include "bridge/util/codec.h"
#include "bridge/util/ids.h"
#include "bridge/util/sodium_init.h"
#include "bridge/store/store.h"
#include "bridge/util/text.h"
#include "platform/fs.h"

namespace bridge::codec {

using pairing::PublicKeys;
using pairing::SealedQuestion;
using B = pairing::BetweenBrokers;

template <>
struct Fields<PublicKeys> {
  // Both keys are hex text, as public_keys writes them.
  static constexpr auto list = std::tuple{Req{"sign", &PublicKeys::sign}, Req{"seal", &PublicKeys::seal}};
};

template <>
struct Fields<B::Introduce> {
  static constexpr auto list = std::tuple{Req{"keys", &B::Introduce::keys}, Req{"commit", &B::Introduce::commit},
                                          Req{"answering", &B::Introduce::answering}};
};
template <>
struct Fields<B::Reveal> {
  static constexpr auto list = std::tuple{Req{"nonce", &B::Reveal::nonce}};
};
template <>
struct Fields<B::Ask> {
  static constexpr auto list = std::tuple{Req{"asking", &B::Ask::asking}, Req{"id", &B::Ask::id},
                                          Req{"seal_nonce", &B::Ask::seal_nonce}, Req{"sealed", &B::Ask::sealed}};
};
template <>
struct Fields<B::Answer> {
  static constexpr auto list = std::tuple{Req{"asking", &B::Answer::asking}, Req{"id", &B::Answer::id},
                                          Req{"yes", &B::Answer::yes}, Req{"signature", &B::Answer::signature}};
};
template <>
struct Fields<B::Withdraw> {
  static constexpr auto list = std::tuple{Req{"asking", &B::Withdraw::asking}};
};

template <>
struct Fields<SealedQuestion> {
  using Q = SealedQuestion;
  // lasting_headline is the only optional key of a sealed question.
  static constexpr auto list = std::tuple{
      Req{"to_session", &Q::to_session}, Req{"from_session", &Q::from_session},
      Req{"from_tool", &Q::from_tool},   Req{"from_computer", &Q::from_computer},
      Req{"text", &Q::text},             Opt{"lasting_headline", &Q::lasting_headline},
  };
};

}  // namespace bridge::codec

namespace bridge::pairing {

namespace fs = platform::fs;

namespace {

constexpr std::string_view kBetweenBrokersNames[] = {"introduce", "reveal", "ask", "answer", "withdraw"};

// sodium_memzero is made so the compiler cannot drop it as a dead store. The string overload
// zeroes the characters but keeps the length.
void wipe(std::span<std::uint8_t> bytes) { sodium_memzero(bytes.data(), bytes.size()); }
void wipe(std::string& text) { sodium_memzero(text.data(), text.size()); }

IoError damaged_key() { return platform::io_error(IoKind::InvalidData, "the approval key is damaged"); }

// Splits valid UTF-8 at the Unicode White_Space characters; empty tokens are
// kept and skipped by the reader of the secrets.
std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> tokens;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length: below 0x80 one byte, below 0xE0 two, below 0xF0 three, else
    // four; e.g. 0xE3 gives 3. This needs text already checked as valid UTF-8, as keys_from_text
    // does, so every step lands on a lead byte and i + k stays in range.
    std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // The lead byte's payload bits come first, then each continuation byte adds six more; e.g. C2
    // A0 gives (0x02 << 6) | 0x20 = 0xA0.
    char32_t c = len == 1 ? lead : len == 2 ? (lead & 0x1F) : len == 3 ? (lead & 0x0F) : (lead & 0x07);
    for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    if (text::is_white_space(c)) {
      // Two separators in a row give an empty token between them; e.g. "ab  cd" gives "ab", "",
      // "cd".
      tokens.push_back(text.substr(start, i - start));
      start = i + len;
    }
    i += len;
  }
  // The tail is always added, so an empty text gives one empty token.
  tokens.push_back(text.substr(start));
  return tokens;
}

// The pair held in the text of `approval.key`.
std::expected<ApprovalKeys, IoError> keys_from_text(std::string_view text) {
  // Checked first because the splitter decodes without checking.
  if (!text::is_valid_utf8(text)) return std::unexpected(damaged_key());
  std::vector<std::string_view> tokens = split_white_space(text);
  std::span<const std::string_view> rest(tokens);
  // Both calls advance the same span, so the first usable token is the sign seed and the next one
  // the seal secret. Tokens after the second are never looked at.
  std::optional<KeyBytes> sign = parse_secret(rest);
  std::optional<KeyBytes> seal = parse_secret(rest);
  if (!sign || !seal) {
    if (sign) wipe(*sign);
    return std::unexpected(damaged_key());
  }
  // from_secrets keeps its own copies, so both temporaries can be wiped right after.
  ApprovalKeys keys = ApprovalKeys::from_secrets(*sign, *seal);
  wipe(*sign);
  wipe(*seal);
  return keys;
}

}  // namespace

// ---------------------------------------------------------------------------
// ApprovalKeys

ApprovalKeys ApprovalKeys::from_secrets(const KeyBytes& sign, const KeyBytes& seal) {
  ApprovalKeys keys;
  // The 32-byte sign input is a seed; libsodium derives the signing secret and public key from it,
  // so one seed always gives the same signing pair.
  crypto_sign_seed_keypair(keys.sign_public_.data(), keys.sign_secret_.data(), sign.data());
  // Kept as given; seal_public computes the public half on each call.
  keys.seal_secret_ = seal;
  return keys;
}

ApprovalKeys::ApprovalKeys(ApprovalKeys&& other) noexcept
    : sign_secret_(other.sign_secret_), sign_public_(other.sign_public_), seal_secret_(other.seal_secret_) {
  other.wipe();
}

ApprovalKeys& ApprovalKeys::operator=(ApprovalKeys&& other) noexcept {
  // Without this check a self-move would zero the only copy of the secrets.
  if (this != &other) {
    sign_secret_ = other.sign_secret_;
    sign_public_ = other.sign_public_;
    seal_secret_ = other.seal_secret_;
    other.wipe();
  }
  return *this;
}

ApprovalKeys::~ApprovalKeys() { wipe(); }

void ApprovalKeys::wipe() {
  sodium_memzero(sign_secret_.data(), sign_secret_.size());
  sodium_memzero(seal_secret_.data(), seal_secret_.size());
}

KeyBytes ApprovalKeys::seal_public() const {
  KeyBytes out{};
  // The base-point multiplication clamps the scalar itself.
  crypto_scalarmult_base(out.data(), seal_secret_.data());
  return out;
}

std::array<std::uint8_t, 64> ApprovalKeys::sign(std::string_view message) const {
  std::array<std::uint8_t, 64> signature{};
  // The length pointer is null because a detached signature always fills all 64 bytes.
  crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size(), sign_secret_.data());
  return signature;
}

std::optional<KeyBytes> ApprovalKeys::agree(const KeyBytes& peer) const {
  KeyBytes shared{};
  // Fails when the result is all zero, which a low-order peer key forces.
  if (crypto_scalarmult(shared.data(), seal_secret_.data(), peer.data()) != 0) {
    // The partial result is zeroed before none is returned.
    sodium_memzero(shared.data(), shared.size());
    return std::nullopt;
  }
  return shared;
}

std::string ApprovalKeys::file_text() const {
  // A libsodium signing secret key begins with the 32-byte seed it was derived from, so the file
  // stores exactly what from_secrets needs to rebuild the pair.
  std::string text = ids::to_hex(std::span<const std::uint8_t>(sign_secret_.data(), 32));
  // One space separates the two 64-character hex secrets, which keys_from_text reads back.
  text.push_back(' ');
  text += ids::to_hex(seal_secret_);
  return text;
}

// ---------------------------------------------------------------------------
// approval.key

std::expected<KeyBytes, IoError> random_bytes(platform::RandomSource& random) {
  KeyBytes out{};
  if (auto drawn = ids::fill_random(out, random); !drawn) return std::unexpected(std::move(drawn.error()));
  return out;
}

std::expected<ApprovalKeys, IoError> new_approval_keys(platform::RandomSource& random) {
  // libsodium has to be started before any key is drawn or derived.
  if (!ensure_sodium()) return std::unexpected(platform::io_error(IoKind::Other, "the crypto library did not start"));
  auto sign = random_bytes(random);
  if (!sign) return std::unexpected(std::move(sign.error()));
  auto seal = random_bytes(random);
  if (!seal) {
    // When the second draw fails, the first secret is wiped before the error is returned.
    wipe(*sign);
    return std::unexpected(std::move(seal.error()));
  }
  ApprovalKeys keys = ApprovalKeys::from_secrets(*sign, *seal);
  wipe(*sign);
  wipe(*seal);
  return keys;
}

// Takes tokens from the front, including the one it returns, so a second call goes on after the
// first secret. Empty and unusable tokens are skipped; e.g. "", "zz", H1, H2 give H1 on the first
// call and H2 on the second.
std::optional<KeyBytes> parse_secret(std::span<const std::string_view>& tokens) {
  while (!tokens.empty()) {
    std::string_view token = tokens.front();
    tokens = tokens.subspan(1);
    if (token.empty()) continue;
    KeyBytes secret{};
    // Odd length, a non-hex character and any size but 32 bytes all fail here.
    if (ids::from_hex(token, secret)) return secret;
    // secret is wiped whatever from_hex left in it before the next token is tried.
    wipe(secret);
  }
  return std::nullopt;
}

std::expected<ApprovalKeys, IoError> load_approval_keys(const std::filesystem::path& folder,
                                                        platform::RandomSource& random) {
  if (!ensure_sodium()) return std::unexpected(platform::io_error(IoKind::Other, "the crypto library did not start"));
  const std::filesystem::path path = folder / kApprovalKeyFile;
  auto read = fs::read_file(path);
  if (read) {
    // A readable file is never replaced, whatever it holds.
    auto keys = keys_from_text(*read);
    // The file text held both secrets, so it is wiped whether or not they parsed.
    wipe(*read);
    return keys;
  }
  // Only a missing file makes a new pair: replacing a file that exists but
  // could not be read would end every pairing behind the person's back.
  if (read.error().kind != IoKind::NotFound) return std::unexpected(std::move(read.error()));
  auto keys = new_approval_keys(random);
  if (!keys) return keys;
  std::string text = keys->file_text();
  // The pair is returned only after its file is written, so a returned pair is one the next start
  // loads again.
  auto written = store::write_atomic(path, text);
  wipe(text);
  // On failure the fresh pair goes out of scope here and wipes itself.
  if (!written) return std::unexpected(std::move(written.error()));
  return keys;
}

// ---------------------------------------------------------------------------
// PublicKeys

PublicKeys public_keys(const ApprovalKeys& keys) {
  // The signing public key and the seal public key derived from the seal secret, both as hex text.
  return PublicKeys{ids::to_hex(keys.sign_public()), ids::to_hex(keys.seal_public())};
}

void write_public_keys(std::string& out, const PublicKeys& keys) { codec::write_record(out, keys); }

void write_public_keys_field(json::ObjectWriter& w, std::string_view name, const PublicKeys& keys) {
  // The keys object is written as the value of name, into the string that w.key returns.
  write_public_keys(w.key(name), keys);
}

json::Result<PublicKeys> read_public_keys(const json::Value& v) {
  // Passes json::ArrayForm::Allow to the codec reader; trusted-brokers.json entries are read
  // through here.
  return codec::read_members<PublicKeys>(v, "public keys", json::ArrayForm::Allow);
}

json::Status decode(const json::Value& v, PublicKeys& out) { return codec::assign(read_public_keys(v), out); }

// ---------------------------------------------------------------------------
// trusted-brokers.json

namespace {

std::optional<TrustedBrokers> parse_trusted_brokers(std::string_view bytes) {
  auto v = json::parse(bytes);
  // Anything but a JSON object, or any member whose value is not a pair of public keys, fails the
  // whole file instead of dropping one entry.
  if (!v || !v->is_object()) return std::nullopt;
  TrustedBrokers brokers;
  for (const json::Member& m : v->members) {
    auto keys = read_public_keys(m.value);
    if (!keys) return std::nullopt;
    // A name given twice: the later value wins.
    brokers.insert_or_assign(m.name, std::move(*keys));
  }
  return brokers;
}

}  // namespace

// A missing file is the first start and reads as no trusted brokers. A file that cannot be read or
// parsed is set aside and also reads as empty.
TrustedBrokers load_trusted_brokers(const std::filesystem::path& folder) {
  const std::filesystem::path path = folder / kTrustedBrokersFile;
  auto read = fs::read_file(path);
  if (!read && read.error().kind == IoKind::NotFound) return {};
  if (read) {
    if (auto brokers = parse_trusted_brokers(*read)) return std::move(*brokers);
  }
  // Kept for the person to look at; the next save starts a new file.
  store::set_aside(path);
  return {};
}

std::expected<void, IoError> save_trusted_brokers(const TrustedBrokers& brokers, const std::filesystem::path& folder) {
  std::string text;
  json::ObjectWriter w(text);
  for (const auto& [serial, keys] : brokers) w.field(serial, keys);
  w.close();
  // The whole set is rewritten as one object on each save.
  return store::write_atomic(folder / kTrustedBrokersFile, text);
}

std::optional<PublicKeys> trusted_keys(const TrustedBrokers& brokers, const Serial& serial) {
  // Entries are keyed by grouped text, so the serial is grouped before the lookup; e.g. serial
  // text ABCD1234EF is looked up as ABCD-1234-EF.
  auto found = brokers.find(show_grouped(serial.text()));
  if (found == brokers.end()) return std::nullopt;
  return found->second;
}

std::string show_grouped(std::string_view text) {
  std::string out;
  // Room for one dash per four bytes, more than the dashes needed; e.g. 10 bytes reserve 12 and
  // use 12.
  out.reserve(text.size() + text.size() / 4);
  // Groups count bytes, and the last group holds whatever is left; e.g. ABCDEFGHIJ becomes
  // ABCD-EFGH-IJ, and an empty text stays empty.
  for (std::size_t i = 0; i < text.size(); i += 4) {
    if (i != 0) out.push_back('-');
    out.append(text.substr(i, 4));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Consent messages

std::string write_between_brokers(const BetweenBrokers& message) {
  std::string out;
  // Tagged by "what", like the link messages.
  codec::write_tagged(out, "what", kBetweenBrokersNames, message.value);
  return out;
}

json::Result<BetweenBrokers> read_between_brokers(std::string_view body) {
  auto v = json::parse(body);
  // A body that is not JSON fails with the parser's error before any tag is read.
  if (!v) return std::unexpected(v.error());
  return codec::read_tagged<BetweenBrokers>(*v, {.tag = "what", .what = "a consent message"}, kBetweenBrokersNames);
}

std::string write_sealed_question(const SealedQuestion& question) {
  std::string out;
  codec::write_record(out, question);
  return out;
}

json::Result<SealedQuestion> read_sealed_question(std::string_view bytes) {
  auto v = json::parse(bytes);
  if (!v) return std::unexpected(v.error());
  // A sealed question is a plain record with no tag.
  return codec::read_members<SealedQuestion>(*v, "a sealed question");
}

}  // namespace bridge::pairing
