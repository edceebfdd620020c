/*
 * Checks the pairing helpers against files in a temporary folder and against exact JSON text.
 * load_approval_keys either reads two hex secrets from approval.key or draws fresh ones from a
 * FakeRandom and writes them; the FakeRandom counters show whether a draw happened. The
 * trusted-broker list is saved, loaded back and, when damaged, moved aside under a free name. The
 * broker-to-broker messages, public keys and sealed questions are written in one fixed compact
 * form. Their readers are lenient about key order and extra keys but refuse duplicates, wrong
 * types and missing fields.
 */
#include "bridge/link/pairing.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "bridge/util/ids.h"
#include "support/pairing_test_keys.h"
#include "platform/fs.h"
#include "support/fake_random.h"
#include "support/temp_dir.h"

namespace bridge::pairing {
namespace {

using testing_support::FakeRandom;
using testing_support::TempDir;

using namespace testing_keys;

// The seal pair comes from the shared test keys, so the derived public key can be compared with a
// known value.
constexpr std::string_view kSealSecret = kAliceSeal;
constexpr std::string_view kSealPublic = kAlicePublic;

// A missing file reads as "<missing>", so a comparison against expected contents fails instead of
// stopping on an empty optional.
std::string read(const std::filesystem::path& path) { return platform::fs::read_file(path).value_or("<missing>"); }

void write(const std::filesystem::path& path, std::string_view bytes) {
  ASSERT_TRUE(platform::fs::write_file(path, bytes));
}

bool is_lower_hex(std::string_view s) {
  // An empty string also counts as lower hex, so callers check the length first.
  return s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

TEST(ApprovalKeys, PublicKeysMatchTheStandardVectors) {
  ApprovalKeys keys = ApprovalKeys::from_secrets(key_bytes(kSignSecret), key_bytes(kSealSecret));
  PublicKeys pub = public_keys(keys);
  EXPECT_EQ(pub.sign, kSignPublic);
  EXPECT_EQ(pub.seal, kSealPublic);
  EXPECT_EQ(public_keys(keys), pub);
  // The key file holds the two secrets in hex, sign first, separated by one space; this is the
  // same text the loader writes for a fresh pair.
  EXPECT_EQ(keys.file_text(), std::string(kSignSecret) + " " + std::string(kSealSecret));
}

TEST(ApprovalKeyFile, MissingFileGetsAFreshPairWrittenOnce) {
  TempDir dir;
  FakeRandom random;
  auto made = load_approval_keys(dir.path(), random);
  ASSERT_TRUE(made) << made.error().text();
  // 64 bytes are drawn, 32 for each secret; each secret becomes 64 hex characters in the file.
  EXPECT_EQ(random.bytes(), 64u);

  const std::string text = read(dir / "approval.key");
  // 129 = 64 hex characters, one space, 64 hex characters.
  ASSERT_EQ(text.size(), 129u);
  EXPECT_EQ(text[64], ' ');
  EXPECT_TRUE(is_lower_hex(text.substr(0, 64)));
  EXPECT_TRUE(is_lower_hex(text.substr(65)));
  // No approval.tmp may be left beside the key file once the write has finished.
  EXPECT_FALSE(platform::fs::exists(dir / "approval.tmp"));

  PublicKeys pub = public_keys(*made);
  EXPECT_EQ(pub.sign.size(), 64u);
  EXPECT_NE(pub.sign, pub.seal);

  // The second load must read the file back: there is no further draw, the same public keys come
  // out and the file text is unchanged.
  auto again = load_approval_keys(dir.path(), random);
  ASSERT_TRUE(again);
  EXPECT_EQ(public_keys(*again), pub);
  EXPECT_EQ(random.bytes(), 64u);
  EXPECT_EQ(read(dir / "approval.key"), text);
}

TEST(ApprovalKeyFile, ReadsTheFirstTwoSecretTokensAndNeverRewrites) {
  const std::string sign(kSignSecret);
  const std::string seal(kSealSecret);
  const std::string other(64, 'e');
  struct Case {
    std::string_view name;
    std::string content;
    bool readable;  // false: "the approval key is damaged"
  };
  // In the "skipped" case, sign.substr(1) is 63 characters (odd), "zz" plus seal.substr(2) is 64
  // characters but not hex, and seal plus "00" is 66 characters (33 bytes). The next two tokens,
  // sign and seal, are taken, and the trailing 'e' token is ignored as a third.
  const Case cases[] = {
      {"as written", sign + " " + seal, true},
      {"upper case, LF between, CRLF after", upper(sign) + "\n" + upper(seal) + "\r\n", true},
      {"short token first", "abcd " + sign + " " + seal, true},
      {"odd, non-hex and 33-byte tokens skipped", sign.substr(1) + " " + sign + " zz" + seal.substr(2) + " " +
           seal + "00 " + seal + " " + other, true},
      {"Unicode white space separates", "\xC2\xA0" + sign + "\xE3\x80\x80" + seal + "\xE2\x80\xA8", true},
      {"one token only", sign, false},
      {"empty", "", false},
      {"two secrets joined by a letter", sign + "x" + seal, false},
      {"not UTF-8", sign + " " + seal + " \xFF", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write(dir / "approval.key", c.content);
    FakeRandom random;
    auto keys = load_approval_keys(dir.path(), random);
    if (c.readable) {
      ASSERT_TRUE(keys) << keys.error().text();
      EXPECT_EQ(public_keys(*keys), (PublicKeys{std::string(kSignPublic), std::string(kSealPublic)}));
    } else {
      ASSERT_FALSE(keys);
      EXPECT_EQ(keys.error().kind, IoKind::InvalidData);
      EXPECT_EQ(keys.error().message, "the approval key is damaged");
    }
    // Whether readable or damaged, an existing file never causes a draw or a rewrite; a damaged
    // key is reported, not replaced.
    EXPECT_EQ(random.calls(), 0);
    EXPECT_EQ(read(dir / "approval.key"), c.content);
  }
}

TEST(ApprovalKeyFile, FailuresUseNoPair) {
  {
    SCOPED_TRACE("a key file that exists but cannot be read");
    TempDir dir;
    // A directory under the key file's name exists but cannot be read as a file. This must give a
    // read error, not the NotFound that would start a fresh draw.
    std::filesystem::create_directory(dir / "approval.key");
    FakeRandom random;
    auto keys = load_approval_keys(dir.path(), random);
    ASSERT_FALSE(keys);
    EXPECT_NE(keys.error().kind, IoKind::NotFound);
    EXPECT_NE(keys.error().kind, IoKind::InvalidData);
    EXPECT_EQ(random.calls(), 0);
    EXPECT_TRUE(std::filesystem::is_directory(dir / "approval.key"));
  }
  {
    SCOPED_TRACE("the draw fails");
    TempDir dir;
    FakeRandom random;
    // The draw error is passed through unchanged, and no key file is written.
    random.fail_with(platform::io_error(IoKind::Other, "no entropy"));
    auto keys = load_approval_keys(dir.path(), random);
    ASSERT_FALSE(keys);
    EXPECT_EQ(keys.error().message, "no entropy");
    EXPECT_FALSE(platform::fs::exists(dir / "approval.key"));
  }
  {
    SCOPED_TRACE("the write fails");
    TempDir dir;
    FakeRandom random;
    // The key file is missing here too, so a fresh pair is drawn, and writing it into the absent
    // folder reports NotFound.
    auto keys = load_approval_keys(dir / "no-such-folder", random);
    ASSERT_FALSE(keys);
    EXPECT_EQ(keys.error().kind, IoKind::NotFound);
  }
}

TEST(ParseSecret, ContinuesWhereTheLastCallStopped) {
  const std::string sign(kSignSecret);
  const std::string_view tokens[] = {"", "xy", sign, "", "12", kSealSecret, "tail"};
  // parse_secret shrinks this span past each token it looks at, up to and including the one that
  // gave a secret.
  std::span<const std::string_view> rest(tokens);
  EXPECT_EQ(parse_secret(rest), key_bytes(kSignSecret));
  // The first call consumed "", "xy" and sign, so 4 of the 7 tokens remain.
  EXPECT_EQ(rest.size(), 4u);
  EXPECT_EQ(parse_secret(rest), key_bytes(kSealSecret));
  // The third call skips "", "12"… no: after the seal call only "tail" is left, which is not a
  // secret, so it is consumed and nullopt is returned.
  EXPECT_EQ(parse_secret(rest), std::nullopt);
  EXPECT_TRUE(rest.empty());
}

TEST(PublicKeysJson, WritesCompactAndReadsLeniently) {
  std::string out;
  write_public_keys(out, PublicKeys{"ab", "cd"});
  EXPECT_EQ(out, R"({"sign":"ab","seal":"cd"})");

  struct Case {
    std::string_view text;
    bool readable;
  };
  // Readable forms are an object with both keys in any order, plus unknown keys, or an array of
  // exactly two strings. A missing key, a duplicated key, a null value, a third element or a bare
  // string are refused.
  const Case cases[] = {
      {R"({"seal":"cd","x":[1],"sign":"ab"})", true},
      {R"(["ab","cd"])", true},
      {R"({"sign":"ab"})", false},
      {R"({"sign":"ab","seal":"cd","seal":"cd"})", false},
      {R"({"sign":"ab","seal":null})", false},
      {R"(["ab","cd","ef"])", false},
      {R"("ab cd")", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto v = json::parse(c.text);
    ASSERT_TRUE(v);
    auto keys = read_public_keys(*v);
    ASSERT_EQ(keys.has_value(), c.readable);
    if (keys) {
      EXPECT_EQ(*keys, (PublicKeys{"ab", "cd"}));
    }
  }
}

TEST(ShowGrouped, CutsIntoPiecesOfFour) {
  // Pieces of four are joined by '-'; a short last piece stays short, the case is kept and an
  // empty input gives an empty output.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"abcd", "abcd"},
      {"abcdef", "abcd-ef"},
      {"0123456789ABCDEFGHJK", "0123-4567-89AB-CDEF-GHJK"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(std::string(in));
    EXPECT_EQ(show_grouped(in), out);
  }
}

TEST(TrustedBrokers, SavesInKeyOrderAndLoadsBack) {
  TempDir dir;
  TrustedBrokers brokers;
  brokers["ZZZZ-0000-0000-0000-0000"] = {"s2", "e2"};
  brokers["0000-0000-0000-0000-ZZZZ"] = {"s1", "e1"};
  ASSERT_TRUE(save_trusted_brokers(brokers, dir.path()));
  // Entries are written in sorted key order, not insertion order, and with no spaces.
  EXPECT_EQ(read(dir / "trusted-brokers.json"),
            R"({"0000-0000-0000-0000-ZZZZ":{"sign":"s1","seal":"e1"},"ZZZZ-0000-0000-0000-0000":{"sign":"s2","seal":"e2"}})");
  // No trusted-brokers.tmp may remain after the save.
  EXPECT_FALSE(platform::fs::exists(dir / "trusted-brokers.tmp"));
  EXPECT_EQ(load_trusted_brokers(dir.path()), brokers);

  ASSERT_TRUE(save_trusted_brokers({}, dir.path()));
  EXPECT_EQ(read(dir / "trusted-brokers.json"), "{}");
}

TEST(TrustedBrokers, LaterDuplicateWinsAndKeysAreTakenAsTheyStand) {
  TempDir dir;
  // The value for "x" is in array form. The second "abcd-efgh" replaces the first, and the keys
  // are not checked against the serial format.
  write(dir / "trusted-brokers.json",
        R"({"abcd-efgh":{"sign":"a","seal":"b"},"x":["c","d"],"abcd-efgh":{"sign":"e","seal":"f"}})");
  TrustedBrokers expected{{"abcd-efgh", {"e", "f"}}, {"x", {"c", "d"}}};
  EXPECT_EQ(load_trusted_brokers(dir.path()), expected);
}

TEST(TrustedBrokers, DamagedFileIsSetAsideUnderAFreeName) {
  TempDir dir;
  EXPECT_TRUE(load_trusted_brokers(dir.path()).empty());  // missing: nothing to set aside
  EXPECT_TRUE(platform::fs::list_dir(dir.path())->empty());

  // Each of these is damaged: a top-level array, truncated text, an entry without "seal", and an
  // entry that is a number.
  const std::string_view damaged[] = {"[]", "{\"a\":", R"({"a":{"sign":"s"}})", "{\"a\":1}"};
  for (std::size_t i = 0; i < std::size(damaged); ++i) {
    SCOPED_TRACE(std::string(damaged[i]));
    write(dir / "trusted-brokers.json", damaged[i]);
    EXPECT_TRUE(load_trusted_brokers(dir.path()).empty());
    EXPECT_FALSE(platform::fs::exists(dir / "trusted-brokers.json"));
    // The first damaged file takes trusted-brokers.damaged; later ones take the first free
    // numbered name, so i = 1 gives trusted-brokers.1.damaged. Earlier copies stay in place.
    std::string aside = i == 0 ? "trusted-brokers.damaged" : "trusted-brokers." + std::to_string(i) + ".damaged";
    EXPECT_EQ(read(dir / aside), damaged[i]);
  }

  // A file that cannot be read at all is set aside the same way.
  std::filesystem::create_directory(dir / "trusted-brokers.json");
  EXPECT_TRUE(load_trusted_brokers(dir.path()).empty());
  // Four files are already set aside (indices 0 to 3), so the directory is moved to the next free
  // number, 4.
  EXPECT_TRUE(std::filesystem::is_directory(dir / "trusted-brokers.4.damaged"));

  // Saving afterwards creates a new file and leaves the set-aside copies alone.
  ASSERT_TRUE(save_trusted_brokers({}, dir.path()));
  EXPECT_EQ(read(dir / "trusted-brokers.json"), "{}");
  EXPECT_EQ(read(dir / "trusted-brokers.damaged"), "[]");
}

TEST(TrustedBrokers, LookupUsesTheGroupedCanonicalSerial) {
  TrustedBrokers brokers{{"0123-4567-89AB-CDEF-GHJK", {"s", "e"}}};
  // Lower case, the ungrouped form and a letter O in the first place all parse to the serial
  // stored in grouped upper case.
  for (std::string_view received : {"0123456789abcdefghjk", "0123-4567-89ab-cdef-ghjk", "O123456789ABCDEFGHJK"}) {
    SCOPED_TRACE(std::string(received));
    auto serial = identity::parse_serial(received);
    ASSERT_TRUE(serial);
    EXPECT_EQ(trusted_keys(brokers, *serial), (PublicKeys{"s", "e"}));
  }
  // This serial differs only in its last character, so no entry matches it.
  auto other = identity::parse_serial("0123456789ABCDEFGHJM");
  ASSERT_TRUE(other);
  EXPECT_EQ(trusted_keys(brokers, *other), std::nullopt);
}

TEST(BetweenBrokers, WritesEveryVariantAndReadsItBack) {
  struct Case {
    BetweenBrokers message;
    std::string_view text;
  };
  // Every variant carries a "what" tag first, followed by its fields in a fixed order; nested keys
  // are written as {"sign","seal"}.
  const Case cases[] = {
      {{BetweenBrokers::Introduce{{"s", "e"}, "c0", true}},
       R"({"what":"introduce","keys":{"sign":"s","seal":"e"},"commit":"c0","answering":true})"},
      {{BetweenBrokers::Reveal{"n0"}}, R"({"what":"reveal","nonce":"n0"})"},
      {{BetweenBrokers::Ask{"a1", "i1", "sn", "sd"}},
       R"({"what":"ask","asking":"a1","id":"i1","seal_nonce":"sn","sealed":"sd"})"},
      {{BetweenBrokers::Answer{"a1", "i1", false, "sig"}},
       R"({"what":"answer","asking":"a1","id":"i1","yes":false,"signature":"sig"})"},
      {{BetweenBrokers::Withdraw{"a1"}}, R"({"what":"withdraw","asking":"a1"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(write_between_brokers(c.message), c.text);
    auto back = read_between_brokers(c.text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, c.message);
  }
}

TEST(BetweenBrokers, ReadsStrictly) {
  struct Case {
    std::string_view text;
    bool readable;
  };
  // Key order, a trailing newline, unknown extra keys and keys given as a two-element array are
  // all accepted. Two concatenated objects, a missing field, a wrong-case or unknown tag, a
  // duplicated key, null, a string in place of a bool, and a top-level array are refused.
  const Case cases[] = {
      {R"({"nonce":"n","what":"reveal"})", true},
      {"{\"what\":\"reveal\",\"nonce\":\"n\"}\n", true},
      {R"({"what":"withdraw","asking":"a","yes":true,"other":{"x":[]}})", true},
      {R"({"what":"introduce","keys":["s","e"],"commit":"c","answering":false})", true},
      {R"({"what":"reveal","nonce":"n"}{"what":"reveal","nonce":"n"})", false},
      {R"({"what":"answer","asking":"a","id":"i","yes":true})", false},
      {R"({"what":"Reveal","nonce":"n"})", false},
      {R"({"what":"hello","nonce":"n"})", false},
      {R"({"nonce":"n"})", false},
      {R"({"what":"reveal","what":"reveal","nonce":"n"})", false},
      {R"({"what":"reveal","nonce":"n","nonce":"n"})", false},
      {R"({"what":"reveal","nonce":null})", false},
      {R"({"what":"answer","asking":"a","id":"i","yes":"true","signature":"s"})", false},
      {R"({"what":"introduce","keys":{"sign":"s"},"commit":"c","answering":false})", false},
      {R"(["reveal","n"])", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(read_between_brokers(c.text).has_value(), c.readable);
  }
}

TEST(SealedQuestion, HeadlineIsAlwaysWrittenAndMayBeAbsentOnReading) {
  SealedQuestion q{"to", "from", records::Tool::Cursor, "Desk", "hi \"there\"", std::nullopt};
  // The writer always emits lasting_headline, as null when it is absent; the reader below also
  // accepts the key left out entirely.
  const std::string_view without =
      R"({"to_session":"to","from_session":"from","from_tool":"Cursor","from_computer":"Desk",)"
      R"("text":"hi \"there\"","lasting_headline":null})";
  EXPECT_EQ(write_sealed_question(q), without);
  for (std::string_view text :
       {without, std::string_view(R"({"text":"hi \"there\"","from_computer":"Desk","from_tool":"Cursor",)"
                                  R"("from_session":"from","to_session":"to"})")}) {
    SCOPED_TRACE(std::string(text));
    auto back = read_sealed_question(text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, q);
  }

  // A present headline must survive a write and a read unchanged.
  q.lasting_headline = "always";
  auto back = read_sealed_question(write_sealed_question(q));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, q);

  // Refused: an unknown tool, a tool name in the wrong case, a missing text, a duplicated text,
  // and a session name that is not valid UTF-8.
  for (std::string_view bad : {
           R"({"to_session":"t","from_session":"f","from_tool":"Gemini","from_computer":"c","text":"x"})",
           R"({"to_session":"t","from_session":"f","from_tool":"claude","from_computer":"c","text":"x"})",
           R"({"to_session":"t","from_session":"f","from_tool":"Codex","from_computer":"c"})",
           R"({"to_session":"t","from_session":"f","from_tool":"Codex","from_computer":"c","text":"x","text":"y"})",
           "{\"to_session\":\"\xFF\",\"from_session\":\"f\",\"from_tool\":\"Codex\",\"from_computer\":\"c\",\"text\":\"x\"}",
       }) {
    SCOPED_TRACE(std::string(bad));
    EXPECT_FALSE(read_sealed_question(bad));
  }
}

}  // namespace
}  // namespace bridge::pairing
