/*
 * Tests the serial layer and the computer key that yields this computer's serial. Serials are
 * parsed leniently and always written canonically. They are encoded five bits per symbol from raw
 * bytes, and derived from a 32-byte key with fixed, pinned results. load_computer_serial runs in a
 * temporary folder with a fake random source. It reads computer.key if readable, or creates or
 * replaces it, and fails without drawing randomness or touching the file when the key cannot be
 * read.
 */
#include "bridge/records/identity.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "bridge/util/ids.h"
#include "platform/fs.h"
#include "support/fake_random.h"
#include "support/temp_dir.h"

namespace bridge {
namespace {

using identity::normalize_serial;
using identity::parse_serial;

// Lowercase is uppercased, and hyphens and plain spaces are dropped wherever they occur. I, L, i
// and l read as 1, and O and o read as 0. The result must still hold exactly 20 symbols.
TEST(ParseSerial, ReadsLenientFormsAsTheCanonicalText) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"0123456789abcdefghjk", "0123456789ABCDEFGHJK"},
      {"ABCD-EFGH-JKMN-PQRS-TVWX", "ABCDEFGHJKMNPQRSTVWX"},
      {"abcd efgh jkmn pqrs tvwx", "ABCDEFGHJKMNPQRSTVWX"},
      {" -ABCDEFGHJKMNPQRSTVWX- ", "ABCDEFGHJKMNPQRSTVWX"},
      {"ABCDEFGHJK--MNPQRSTVWX", "ABCDEFGHJKMNPQRSTVWX"},
      {"IIIIILLLLLOOOOOiiiii", "11111111110000011111"},
      {"lllllooooo0000000000", "11111000000000000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto serial = parse_serial(c.in);
    ASSERT_TRUE(serial.has_value());
    EXPECT_EQ(serial->text(), c.out);
  }
}

// Every refusal, whatever the cause, gives the same bad_serial error with the same text.
TEST(ParseSerial, RefusesWrongCountsAndForeignCharacters) {
  const std::string_view cases[] = {
      "",
      "0123456789ABCDEFGHJ",          // 19 symbols
      "0123456789ABCDEFGHJKM",        // 21 symbols
      "0123456789ABCDEFGHJU",         // U is not a symbol
      "0123456789ABCDEFGHJu",
      "0123456789ABCDEFGHJ\tK",       // only the plain space is skipped
      "0123456789ABCDEFGHJ\nK",
      "0123456789ABCDEFGHJ_K",
      "0123456789ABCDEFGHJ.K",
      "0123456789ABCDEFGHJ\xEF\xBC\xA1",  // full-width A
      "0123456789ABCDEFGHJ\xD9\xA1",      // Arabic-Indic digit one
      "0123456789ABCDEFGHJ\xC2\xA0K",     // no-break space
      "0123456789ABCDEFGHJ\xFF",          // not UTF-8
  };
  for (std::string_view text : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(text)));
    auto serial = parse_serial(text);
    ASSERT_FALSE(serial.has_value());
    EXPECT_EQ(serial.error(), BridgeError::bad_serial());
    EXPECT_EQ(serial.error().text(), "not a valid serial");
  }
}

// normalize_serial succeeds only when exactly `count` symbols remain. It reads the whole input
// even after reaching the count, so a surplus symbol or a bad character later on still fails.
TEST(NormalizeSerial, CountsSymbolsExactlyWithoutStoppingEarly) {
  EXPECT_EQ(normalize_serial("ab-c", 3), "ABC");
  EXPECT_EQ(normalize_serial("", 0), "");
  EXPECT_EQ(normalize_serial("- -", 0), "");
  EXPECT_EQ(normalize_serial("abcd", 3), std::nullopt);
  EXPECT_EQ(normalize_serial("ab", 3), std::nullopt);
  // A bad character after the count is reached still fails.
  EXPECT_EQ(normalize_serial("abc!", 3), std::nullopt);
}

// 13 bytes give 104 bits, which is 20 symbols with 4 bits dropped. A single byte gives one symbol
// from its top five bits. So 0x01 (00000001) gives "0", and 0xF8 (11111000) gives "Z", the symbol
// for all ones.
TEST(EncodeSerial, FiveBitsPerSymbolLeftoverDropped) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string_view out;
  };
  const Case cases[] = {
      {std::vector<std::uint8_t>(13, 0x00), "00000000000000000000"},
      {std::vector<std::uint8_t>(13, 0xFF), "ZZZZZZZZZZZZZZZZZZZZ"},
      {{0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C}, "000G40R40M30E209185G"},
      {{0x01}, "0"},
      {{0xF8}, "Z"},
      {{0xFF, 0xFF}, "ZZZ"},  // 16 bits: three symbols, one bit dropped
      {{}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(identity::encode_serial(c.bytes), c.out);
  }
}

// The counting key is bytes 0 to 31, the same key the hex constants below spell out.
TEST(SerialFromKey, HashesTheLabelThenTheKey) {
  // Fixed values: a change of label or derivation would change every serial
  // already paired, so it must show here.
  std::array<std::uint8_t, 32> zeros{};
  std::array<std::uint8_t, 32> counting{};
  for (std::size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(identity::serial_from_key(zeros).text(), "DGN9SPTHRD3516SSWD07");
  EXPECT_EQ(identity::serial_from_key(counting).text(), "Q8G09THDPWTXVENESDG3");
}

// A record with one serial member, read and written as every record does.
struct Named {
  // Lets the tests check how a serial field behaves inside a record, not only on its own.
  Serial computer;
};

json::Status decode(const json::Value& v, Named& out) {
  json::Record r(v, "a named record");
  r.req("computer", out.computer);
  return r.finish();
}

std::string encode(const Named& n) {
  std::string out;
  json::ObjectWriter w(out);
  records::write_serial_field(w, "computer", n.computer);
  w.close();
  return out;
}

// A hyphenated lowercase serial in the input comes back out uppercase and without separators.
TEST(DecodeSerial, RecordReadsLenientSerialAndWritesCanonical) {
  auto v = json::parse(R"({"computer":"abcd-efgh-jkmn-pqrs-tvwx"})");
  ASSERT_TRUE(v.has_value());
  Named n;
  ASSERT_TRUE(decode(*v, n).has_value());
  EXPECT_EQ(encode(n), R"({"computer":"ABCDEFGHJKMNPQRSTVWX"})");
}

// For a number or an array, only the "invalid type: " prefix is pinned. The rest of the message is
// not checked.
TEST(DecodeSerial, RefusesNonStringsAndBadSerials) {
  struct Case {
    std::string_view json;
    std::string_view message;
  };
  const Case cases[] = {
      {R"("ABCDEFGHJKMNPQRSTVWU")", "not a valid serial"},
      {R"("ABCD")", "not a valid serial"},
      {R"(null)", "invalid type: null, expected a string"},
      {R"(12345678901234567890)", "invalid type: "},
      {R"(["ABCDEFGHJKMNPQRSTVWX"])", "invalid type: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto v = json::parse(c.json);
    ASSERT_TRUE(v.has_value());
    Serial s;
    auto r = identity::decode_serial(*v, s);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message.starts_with(c.message)) << r.error().message;
  }
  // Inside a record the whole read fails with the same text.
  auto v = json::parse(R"({"computer":"not a serial"})");
  ASSERT_TRUE(v.has_value());
  Named n;
  auto r = decode(*v, n);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("not a valid serial"), std::string::npos);
}

// ---------------------------------------------------------------------------
// computer.key

using testing_support::FakeRandom;
using testing_support::TempDir;

// Hex of bytes 0 to 31. kKeySerial is therefore the same serial pinned for the counting key above.
constexpr std::string_view kKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
constexpr std::string_view kKeyHexUpper = "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F";
constexpr std::string_view kKeySerial = "Q8G09THDPWTXVENESDG3";

// Records a failure but still returns "" so the test can go on comparing.
std::string read(const std::filesystem::path& path) {
  auto content = platform::fs::read_file(path);
  EXPECT_TRUE(content.has_value()) << path;
  return content.value_or("");
}

void write(const std::filesystem::path& path, std::string_view content) {
  ASSERT_TRUE(platform::fs::write_file(path, content).has_value()) << path;
}

// The serial of the key a file holds, checking the file's written form.
std::string serial_of_written_key(const std::filesystem::path& path) {
  std::string content = read(path);
  EXPECT_EQ(content.size(), 64u);
  EXPECT_EQ(content.find_first_not_of("0123456789abcdef"), std::string::npos) << content;
  std::array<std::uint8_t, 32> key{};
  EXPECT_TRUE(ids::from_hex(content, key));
  return identity::serial_from_key(key).text();
}

TEST(LoadComputerSerial, MissingKeyIsCreatedAndKept) {
  TempDir dir;
  FakeRandom random(0x40);
  auto first = identity::load_computer_serial(dir.path(), random);
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_EQ(random.bytes(), 32u);
  std::string content = read(dir / "computer.key");
  EXPECT_EQ(content, "404142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f");
  EXPECT_EQ(first->text(), serial_of_written_key(dir / "computer.key"));
  EXPECT_FALSE(platform::fs::exists(dir / "computer.tmp"));

  auto second = identity::load_computer_serial(dir.path(), random);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(random.bytes(), 32u);  // nothing more drawn
  EXPECT_EQ(read(dir / "computer.key"), content);
}

// Uppercase hex, a trailing CRLF and Unicode white space around the hex all still read as the same
// key. The file is not rewritten into canonical form, and no randomness is drawn.
TEST(LoadComputerSerial, ReadableKeyIsUsedAndLeftAsItStands) {
  const std::string cases[] = {
      std::string(kKeyHex),
      std::string(kKeyHex) + "\r\n",
      std::string(kKeyHexUpper),
      "\xE3\x80\x80 \t" + std::string(kKeyHex) + "\n\xC2\xA0",  // Unicode white space around it
  };
  for (const auto& content : cases) {
    SCOPED_TRACE(testing::PrintToString(content));
    TempDir dir;
    write(dir / "computer.key", content);
    FakeRandom random;
    auto serial = identity::load_computer_serial(dir.path(), random);
    ASSERT_TRUE(serial.has_value()) << serial.error().text();
    EXPECT_EQ(serial->text(), kKeySerial);
    EXPECT_EQ(random.calls(), 0);
    EXPECT_EQ(read(dir / "computer.key"), content);
  }
}

// Wrong lengths, a non-hex character, inner white space, invalid UTF-8 and a byte-order mark all
// count as damage. Each gets a fresh key drawn from the fake starting at 0x80, written over the
// old file.
TEST(LoadComputerSerial, DamagedKeyIsReplaced) {
  const std::string hex(kKeyHex);
  const std::string cases[] = {
      "",
      hex.substr(0, 62),
      hex.substr(0, 63),
      hex + "20",
      hex.substr(0, 63) + "g",
      hex.substr(0, 32) + " " + hex.substr(32),
      hex + "\xFF",                  // not UTF-8
      "\xEF\xBB\xBF" + hex,          // a byte-order mark is not white space
  };
  for (const auto& content : cases) {
    SCOPED_TRACE(testing::PrintToString(content));
    TempDir dir;
    write(dir / "computer.key", content);
    FakeRandom random(0x80);
    auto serial = identity::load_computer_serial(dir.path(), random);
    ASSERT_TRUE(serial.has_value()) << serial.error().text();
    EXPECT_EQ(random.bytes(), 32u);
    EXPECT_NE(serial->text(), kKeySerial);
    EXPECT_EQ(read(dir / "computer.key"),
              "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
    EXPECT_EQ(serial->text(), serial_of_written_key(dir / "computer.key"));
    EXPECT_FALSE(platform::fs::exists(dir / "computer.tmp"));
  }
}

// A directory in the key's place must not be taken as a missing key. Nothing is drawn, and the
// directory stays.
TEST(LoadComputerSerial, FolderInThePlaceOfTheKeyIsAnErrorNotANewKey) {
  TempDir dir;
  std::filesystem::create_directory(dir / "computer.key");
  FakeRandom random;
  auto serial = identity::load_computer_serial(dir.path(), random);
  ASSERT_FALSE(serial.has_value());
  EXPECT_EQ(random.calls(), 0);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "computer.key"));
  EXPECT_FALSE(platform::fs::exists(dir / "computer.tmp"));
}

// Read access is restored afterwards only to confirm that the content was left unchanged.
TEST(LoadComputerSerial, UnreadableKeyIsAnErrorAndLeftUntouched) {
  TempDir dir;
  write(dir / "computer.key", kKeyHex);
  std::filesystem::permissions(dir / "computer.key", std::filesystem::perms::none);
  if (platform::fs::read_file(dir / "computer.key").has_value()) {
    GTEST_SKIP() << "permissions do not keep this user from reading (running as root?)";
  }
  FakeRandom random;
  auto serial = identity::load_computer_serial(dir.path(), random);
  ASSERT_FALSE(serial.has_value());
  EXPECT_EQ(serial.error().kind, IoKind::PermissionDenied);
  EXPECT_EQ(random.calls(), 0);
  std::filesystem::permissions(dir / "computer.key", std::filesystem::perms::owner_read);
  EXPECT_EQ(read(dir / "computer.key"), kKeyHex);
  EXPECT_FALSE(platform::fs::exists(dir / "computer.tmp"));
}

// The fake reports Interrupted, yet the loader's error kind is Other, with the fake's message kept
// as is. An existing damaged file survives, and a missing one is not created.
TEST(LoadComputerSerial, RandomFailureWritesNothing) {
  struct Case {
    std::string_view name;
    std::optional<std::string> content;  // nothing: no key file
  };
  const Case cases[] = {{"missing", std::nullopt}, {"damaged", std::string("not a key")}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.content) write(dir / "computer.key", *c.content);
    FakeRandom random;
    random.fail_with(platform::IoError{IoKind::Interrupted, 4, "random source: interrupted"});
    auto serial = identity::load_computer_serial(dir.path(), random);
    ASSERT_FALSE(serial.has_value());
    EXPECT_EQ(serial.error().kind, IoKind::Other);
    EXPECT_EQ(serial.error().message, "random source: interrupted");
    if (c.content) {
      EXPECT_EQ(read(dir / "computer.key"), *c.content);
    } else {
      EXPECT_FALSE(platform::fs::exists(dir / "computer.key"));
    }
    EXPECT_FALSE(platform::fs::exists(dir / "computer.tmp"));
  }
}

// A missing folder means the key reads as missing. The write of the new key then fails with
// NotFound, and the folder is not created.
TEST(LoadComputerSerial, WriteFailureIsReturned) {
  TempDir dir;
  FakeRandom random;
  // The folder does not exist: the key reads as missing, and the new key
  // cannot be written.
  auto serial = identity::load_computer_serial(dir / "absent", random);
  ASSERT_FALSE(serial.has_value());
  EXPECT_EQ(serial.error().kind, IoKind::NotFound);
  EXPECT_FALSE(platform::fs::exists(dir / "absent"));
}

}  // namespace
}  // namespace bridge
