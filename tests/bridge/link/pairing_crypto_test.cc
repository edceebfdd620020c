/*
 * Tests the pairing crypto between brokers. Each party's ApprovalKeys come from two secrets and
 * publish their PublicKeys as hex. seal_key combines one's own secret with the peer's public seal
 * key, and seal and open use the result to protect a question bound to associated data.
 * sign_answer and verify_answer cover the facts of an answer, promise and check_promise commit to
 * public keys with a nonce, and comparison_code gives both sides one eight-digit code. FakeRandom
 * supplies predictable draws and can be made to fail, so nonce-drawing calls are tested on both
 * outcomes.
 */
#include "bridge/link/pairing_crypto.h"

#include <gtest/gtest.h>

#include <sodium.h>

#include <cctype>
#include <cstdio>
#include <string>

#include "bridge/util/ids.h"
#include "support/pairing_test_keys.h"
#include "support/fake_random.h"

namespace bridge::pairing {
namespace {

using testing_support::FakeRandom;

using namespace testing_keys;

// SHA-256 of the seal label followed by Alice's and Bob's shared secret
// 4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742.
constexpr std::string_view kAliceBobSealKey = "bd32ffc28a98f549cfe7fc83427a513fa5300bec6336e0e88ba85c1f172ad963";

// The signing secret is 32 copies of one byte and the seal secret comes from hex, so each party
// and its public keys are the same on every run.
ApprovalKeys party(std::uint8_t sign_fill, std::string_view seal_hex) {
  KeyBytes sign{};
  sign.fill(sign_fill);
  return ApprovalKeys::from_secrets(sign, key_bytes(seal_hex));
}

// Two brokers that have exchanged public keys, and a third that has not.
class Paired : public ::testing::Test {
 protected:
  ApprovalKeys alice_ = party(1, kAliceSeal);
  ApprovalKeys bob_ = party(2, kBobSeal);
  // eve_ shares no exchange with the other two and serves as the wrong broker in the negative
  // cases.
  ApprovalKeys eve_ = party(3, std::string(64, '7'));
  PublicKeys alice_pub_ = public_keys(alice_);
  PublicKeys bob_pub_ = public_keys(bob_);
  PublicKeys eve_pub_ = public_keys(eve_);
  FakeRandom random_;
};

// Each side combines its own seal secret with the other's public seal key, and both reach one key
// whose hex is pinned. Public keys are read as hex in either case, and a third party gets a
// different key.
TEST_F(Paired, BothSidesDeriveTheSameSealKey) {
  auto a = seal_key(alice_, bob_pub_.seal);
  auto b = seal_key(bob_, alice_pub_.seal);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(ids::to_hex(*a), kAliceBobSealKey);
  EXPECT_EQ(seal_key(bob_, upper(alice_pub_.seal)), a);  // hex of either case
  EXPECT_NE(seal_key(eve_, alice_pub_.seal), a);
}

TEST_F(Paired, SealKeyRefusesMalformedAndLowOrderKeys) {
  // Keys of 62, 66 or 63 hex digits, and a 64-digit key ending in a non-hex digit, are malformed.
  // Every case must make both seal_key and seal give nullopt.
  const std::string cases[] = {
      std::string(62, 'a'), std::string(66, 'a'), std::string(63, 'a'), std::string(63, 'a') + "g",
      // Points of small order force an all-zero shared secret.
      std::string(64, '0'), "01" + std::string(62, '0'),
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
  };
  for (const std::string& peer : cases) {
    SCOPED_TRACE(peer);
    EXPECT_EQ(seal_key(alice_, peer), std::nullopt);
    PublicKeys keys{bob_pub_.sign, peer};
    EXPECT_EQ(seal(alice_, keys, "ad", "text", random_), std::nullopt);
  }
  // Opening with a low-order key fails too, even for a sealed text that is well-formed.
  auto sealed = seal(alice_, bob_pub_, "ad", "text", random_);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(open(bob_, PublicKeys{alice_pub_.sign, std::string(64, '0')}, "ad", sealed->seal_nonce, sealed->sealed),
            std::nullopt);
}

TEST_F(Paired, SealedQuestionOpensOnlyUnchanged) {
  // The associated data is the serial in hyphenated groups of four, the asking id and the message
  // id, one per line. A change to any of them stops open.
  const std::string ad = ask_associated_data("0123456789ABCDEFGHJK", "a1", "m1");
  EXPECT_EQ(ad, "0123-4567-89AB-CDEF-GHJK\na1\nm1");
  const std::string plaintext = "{\"text\":\"approve?\"}";

  auto first = seal(alice_, bob_pub_, ad, plaintext, random_);
  auto second = seal(alice_, bob_pub_, ad, plaintext, random_);
  ASSERT_TRUE(first && second);
  // The nonce is 24 hex digits. The sealed text is the hex of a ciphertext as long as the
  // plaintext plus a 16-byte tag, so this 19-byte plaintext gives 38 + 32 = 70 digits.
  EXPECT_EQ(first->seal_nonce.size(), 24u);
  EXPECT_EQ(first->sealed.size(), 2 * plaintext.size() + 32);
  // Each seal draws a fresh nonce from random_, so the two outputs differ, yet both open to the
  // same plaintext.
  EXPECT_NE(first->seal_nonce, second->seal_nonce);
  EXPECT_NE(first->sealed, second->sealed);
  for (const Sealed* s : {&*first, &*second}) {
    EXPECT_EQ(open(bob_, alice_pub_, ad, s->seal_nonce, s->sealed), plaintext);
  }
  // open accepts upper-case hex for both the nonce and the sealed text.
  EXPECT_EQ(open(bob_, alice_pub_, ad, upper(first->seal_nonce), upper(first->sealed)), plaintext);

  std::string flipped_nonce = first->seal_nonce;
  // Flipping one hex digit keeps every length valid, so only authentication can reject the altered
  // nonce or tag.
  flipped_nonce[0] = flipped_nonce[0] == '0' ? '1' : '0';
  std::string flipped_sealed = first->sealed;
  flipped_sealed.back() = flipped_sealed.back() == '0' ? '1' : '0';
  struct Case {
    std::string_view name;
    const ApprovalKeys& opener;
    const PublicKeys& sender;
    std::string ad;
    std::string nonce;
    std::string sealed;
  };
  // "sealed shorter than a tag" keeps 30 digits, below the 32 that a tag alone needs.
  const Case cases[] = {
      {"another asking id", bob_, alice_pub_, ask_associated_data("0123456789ABCDEFGHJK", "a2", "m1"),
       first->seal_nonce, first->sealed},
      {"another message id", bob_, alice_pub_, ask_associated_data("0123456789ABCDEFGHJK", "a1", "m2"),
       first->seal_nonce, first->sealed},
      {"serial not grouped", bob_, alice_pub_, "0123456789ABCDEFGHJK\na1\nm1", first->seal_nonce, first->sealed},
      {"the other nonce", bob_, alice_pub_, ad, second->seal_nonce, first->sealed},
      {"a changed nonce", bob_, alice_pub_, ad, flipped_nonce, first->sealed},
      {"a changed tag", bob_, alice_pub_, ad, first->seal_nonce, flipped_sealed},
      {"nonce of 22 hex", bob_, alice_pub_, ad, first->seal_nonce.substr(2), first->sealed},
      {"nonce of 26 hex", bob_, alice_pub_, ad, first->seal_nonce + "00", first->sealed},
      {"nonce of odd length", bob_, alice_pub_, ad, first->seal_nonce.substr(1), first->sealed},
      {"sealed of odd length", bob_, alice_pub_, ad, first->seal_nonce, first->sealed.substr(1)},
      {"sealed not hex", bob_, alice_pub_, ad, first->seal_nonce, "zz" + first->sealed.substr(2)},
      {"sealed shorter than a tag", bob_, alice_pub_, ad, first->seal_nonce, first->sealed.substr(0, 30)},
      {"empty sealed", bob_, alice_pub_, ad, first->seal_nonce, ""},
      {"opened by a third broker", eve_, alice_pub_, ad, first->seal_nonce, first->sealed},
      {"said to come from a third broker", bob_, eve_pub_, ad, first->seal_nonce, first->sealed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(open(c.opener, c.sender, c.ad, c.nonce, c.sealed), std::nullopt);
  }
}

// With nothing to encrypt, the sealed text is just the tag's 32 hex digits, and it opens to an
// empty string rather than failing.
TEST_F(Paired, EmptyPlaintextSealsToATagAlone) {
  auto sealed = seal(alice_, bob_pub_, "", "", random_);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->sealed.size(), 32u);
  EXPECT_EQ(open(bob_, alice_pub_, "", sealed->seal_nonce, sealed->sealed), "");
}

// Once the random source fails, seal has no nonce and gives nullopt; its optional result carries
// no error text.
TEST_F(Paired, SealingGivesNothingWhenTheDrawFails) {
  random_.fail_with(platform::io_error(IoKind::Other, "no entropy"));
  EXPECT_EQ(seal(alice_, bob_pub_, "ad", "text", random_), std::nullopt);
}

// The signed text is a label line, both serials in hyphenated groups, the asking id, the message
// id, and true or false, one per line. The signature is 64 bytes written as 128 hex digits. It is
// the same for the same facts and verifies in either case.
TEST_F(Paired, AnswerVerifiesOnlyForTheFactsSigned) {
  const AnswerFacts facts{"0123456789ABCDEFGHJK", "ZYXWVTSRQPNMKJHGFEDC", "a1", "m1", true};
  EXPECT_EQ(answer_text(facts),
            "mirelot.broker.answer.v1\n0123-4567-89AB-CDEF-GHJK\nZYXW-VTSR-QPNM-KJHG-FEDC\na1\nm1\ntrue");
  AnswerFacts no = facts;
  no.yes = false;
  EXPECT_TRUE(answer_text(no).ends_with("\nfalse"));

  const std::string signature = sign_answer(bob_, facts);
  EXPECT_EQ(signature.size(), 128u);
  EXPECT_EQ(signature, sign_answer(bob_, facts));  // deterministic
  EXPECT_TRUE(verify_answer(facts, bob_pub_, signature));
  EXPECT_TRUE(verify_answer(facts, bob_pub_, upper(signature)));

  // Every fact is covered, so swapping asker and answerer, changing an id or the answer, or naming
  // another signer all fail. Malformed signatures and signer keys fail as well.
  AnswerFacts swapped = facts;
  std::swap(swapped.asker, swapped.answerer);
  AnswerFacts other_ask = facts;
  other_ask.asking = "a2";
  AnswerFacts other_message = facts;
  other_message.id = "m2";
  std::string flipped = signature;
  flipped[0] = flipped[0] == '0' ? '1' : '0';
  struct Case {
    std::string_view name;
    const AnswerFacts& facts;
    PublicKeys signer;
    std::string signature;
  };
  const Case cases[] = {
      {"no instead of yes", no, bob_pub_, signature},
      {"asker and answerer swapped", swapped, bob_pub_, signature},
      {"another ask", other_ask, bob_pub_, signature},
      {"another message", other_message, bob_pub_, signature},
      {"another signer", facts, alice_pub_, signature},
      {"a changed signature", facts, bob_pub_, flipped},
      {"signature of 126 hex", facts, bob_pub_, signature.substr(2)},
      {"signature of odd length", facts, bob_pub_, signature.substr(1)},
      {"signature not hex", facts, bob_pub_, "zz" + signature.substr(2)},
      {"signer key too short", facts, {bob_pub_.sign.substr(2), bob_pub_.seal}, signature},
      {"signer key of small order", facts, {"01" + std::string(62, '0'), bob_pub_.seal}, signature},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(verify_answer(c.facts, c.signer, c.signature));
  }
}

TEST(Promise, CommitsToKeysAndNonceAsWritten) {
  const PublicKeys keys{std::string(64, '1'), std::string(64, '2')};
  const std::string nonce = std::string(64, '3');
  // SHA-256 of "mirelot.broker.promise.v1\n<sign>\n<seal>\n<nonce>\n".
  EXPECT_EQ(promise(keys, nonce), "7bb04cb594abde2698e4456584575f2e5dfe2eb2cd4decbd0a0734b9a909c09c");

  // A fresh FakeRandom's first 32-byte draw is the bytes 0 to 31, which make_promise hex-encodes
  // as the nonce.
  FakeRandom random;
  auto made = make_promise(keys, random);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->nonce, ids::to_hex(key_bytes("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f")));
  EXPECT_EQ(made->commit, promise(keys, made->nonce));
  EXPECT_TRUE(check_promise(keys, made->commit, made->nonce));

  struct Case {
    std::string_view name;
    PublicKeys keys;
    std::string commit;
    std::string nonce;
  };
  // Unlike open and verify_answer, check_promise is strict about text. Upper case in either
  // argument fails. A nonce that is not 64 hex digits also fails, even when the commitment was
  // computed over it.
  const Case cases[] = {
      {"nonce in upper case", keys, made->commit, upper(made->nonce)},
      {"commitment in upper case", keys, upper(made->commit), made->nonce},
      {"nonce of 62 hex", keys, promise(keys, made->nonce.substr(2)), made->nonce.substr(2)},
      {"nonce of 66 hex", keys, promise(keys, made->nonce + "00"), made->nonce + "00"},
      {"nonce not hex", keys, promise(keys, "zz" + made->nonce.substr(2)), "zz" + made->nonce.substr(2)},
      {"other keys", PublicKeys{keys.seal, keys.sign}, made->commit, made->nonce},
      {"commitment cut short", keys, made->commit.substr(1), made->nonce},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(check_promise(c.keys, c.commit, c.nonce));
  }

  // make_promise passes the random source's error on, message included.
  random.fail_with(platform::io_error(IoKind::Other, "no entropy"));
  auto failed = make_promise(keys, random);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "no entropy");
}

TEST(ComparisonCode, BothSidesShowTheSameCode) {
  const std::string a(64, 'a'), b(64, 'b'), c(64, 'c');
  struct Party {
    PublicKeys keys;
    std::string nonce;
  };
  struct Case {
    std::string_view name;
    Party own, peer;
  };
  // The pairs differ first in sign key, then only in seal key, then only in nonce, then by a
  // prefix, and last not at all. Whichever side computes, the code must come out the same.
  const Case cases[] = {
      {"sign decides", {{a, c}, a}, {{b, a}, a}},
      {"seal decides", {{a, b}, a}, {{a, a}, c}},
      {"nonce decides", {{a, a}, b}, {{a, a}, a}},
      {"a prefix sorts first", {{a, a}, a}, {{a + "0", a}, a}},
      {"all equal", {{a, a}, a}, {{a, a}, a}},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    std::string mine = comparison_code(t.own.keys, t.own.nonce, t.peer.keys, t.peer.nonce);
    std::string theirs = comparison_code(t.peer.keys, t.peer.nonce, t.own.keys, t.own.nonce);
    EXPECT_EQ(mine, theirs);
    ASSERT_EQ(mine.size(), 9u);
    EXPECT_EQ(mine[4], ' ');
    // Positions 0 to 3 and 5 to 8 must each be a digit.
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 7, 8}) EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(mine[i])));
  }
}

TEST(ComparisonCode, MatchesAnIndependentComputation) {
  const PublicKeys own{std::string(64, '1'), std::string(64, '2')};
  std::string peer_sign;
  for (int i = 0; i < 32; ++i) peer_sign += "0f";
  const PublicKeys peer{peer_sign, std::string(64, '4')};
  // The peer sorts first ("0f..." before "11..."); computed outside this code base.
  EXPECT_EQ(comparison_code(own, std::string(64, '3'), peer, std::string(64, '5')), "7965 2256");
  EXPECT_EQ(comparison_code(peer, std::string(64, '5'), own, std::string(64, '3')), "7965 2256");

  // Over many nonces, codes whose groups need leading zeros are written with them.
  int leading_zeros = 0;
  for (int n = 0; n < 300; ++n) {
    // These nonces are short decimal texts rather than 64 hex digits, and comparison_code accepts
    // them.
    std::string nonce = std::to_string(n);
    // Reference computation: SHA-256 of kCodeLabel, then the first party's sign key, seal key and
    // nonce, then the second's, each followed by a newline. The first 8 digest bytes form a
    // big-endian number, which is reduced mod 100000000 and printed as two zero-padded groups of
    // four. A value of 7012345, for example, prints as 0701 2345.
    std::string text = std::string(kCodeLabel) + peer.sign + "\n" + peer.seal + "\n" + std::string(64, '5') + "\n" +
                       own.sign + "\n" + own.seal + "\n" + nonce + "\n";
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    unsigned long long value = 0;
    for (int i = 0; i < 8; ++i) value = (value << 8) | digest[i];
    value %= 100000000;
    char expected[16];
    std::snprintf(expected, sizeof expected, "%04llu %04llu", value / 10000, value % 10000);
    SCOPED_TRACE(nonce);
    EXPECT_EQ(comparison_code(own, nonce, peer, std::string(64, '5')), expected);
    if (expected[0] == '0' || expected[5] == '0') ++leading_zeros;
  }
  // At least one of the 300 codes must have needed a leading zero, so the padding is really
  // exercised.
  EXPECT_GT(leading_zeros, 0);
}

}  // namespace
}  // namespace bridge::pairing
