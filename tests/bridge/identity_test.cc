/*
 * Tests the serial helpers. parse_serial reads a lenient 20-symbol spelling into canonical
 * upper-case text, and normalize_serial does the same count-checked cleanup for any length.
 * encode_serial packs bytes at five bits per symbol, and serial_from_key derives a serial from a
 * 32-byte key. The last tests read a serial through the JSON layer, both alone and as a required
 * member of a small record. They check that the canonical text is what gets written back and that
 * a failure carries the same message either way.
 */
#include "bridge/identity.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace bridge {
namespace {

using identity::normalize_serial;
using identity::parse_serial;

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

// Every failure comes back as the one bad_serial error with the same text, whatever the cause: a
// wrong symbol count, an excluded letter, another whitespace or punctuation byte, or a multi-byte
// sequence.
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

// The second argument is the exact number of symbols wanted. Separators do not count toward it, a
// string of separators alone meets a count of zero, and too many or too few symbols give nullopt.
TEST(NormalizeSerial, CountsSymbolsExactlyWithoutStoppingEarly) {
  EXPECT_EQ(normalize_serial("ab-c", 3), "ABC");
  EXPECT_EQ(normalize_serial("", 0), "");
  EXPECT_EQ(normalize_serial("- -", 0), "");
  EXPECT_EQ(normalize_serial("abcd", 3), std::nullopt);
  EXPECT_EQ(normalize_serial("ab", 3), std::nullopt);
  // A bad character after the count is reached still fails.
  EXPECT_EQ(normalize_serial("abc!", 3), std::nullopt);
}

// Bits are read most significant first in groups of five, and a last group shorter than five is
// dropped, so 13 bytes of 104 bits give 20 symbols and 4 spare bits. In the counting row, 0x00
// 0x01 0x02 start with fifteen zero bits, giving 000. The next group is 10000, made of the low bit
// of 0x01 and the top four bits of 0x02; its value 16 is written G. A lone 0xF8 gives 11111, the
// top symbol Z, with three bits dropped.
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

// The expected texts are fixed results, not computed here, so together they pin the label, the
// hash and the five-bit encoding.
TEST(SerialFromKey, HashesTheLabelThenTheKey) {
  // Fixed values: a change of label or derivation would change every serial
  // already paired, so it must show here.
  std::array<std::uint8_t, 32> zeros{};
  std::array<std::uint8_t, 32> counting{};
  // Key bytes run 0, 1, 2, up to 31.
  for (std::size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(identity::serial_from_key(zeros).text(), "DGN9SPTHRD3516SSWD07");
  EXPECT_EQ(identity::serial_from_key(counting).text(), "Q8G09THDPWTXVENESDG3");
}

// A record with one serial member, read and written as every record does.
struct Named {
  Serial computer;
};

// The one member is required, and finish() gives the outcome of the reads, so a bad serial
// surfaces as a failure of the whole record.
json::Status decode(const json::Value& v, Named& out) {
  json::Record r(v, "a named record");
  r.req("computer", out.computer);
  return r.finish();
}

// Writes through the same field writer that records use, so the output shows the canonical serial
// rather than the spelling that was read.
std::string encode(const Named& n) {
  std::string out;
  json::ObjectWriter w(out);
  records::write_serial_field(w, "computer", n.computer);
  w.close();
  return out;
}

TEST(DecodeSerial, RecordReadsLenientSerialAndWritesCanonical) {
  auto v = json::parse(R"({"computer":"abcd-efgh-jkmn-pqrs-tvwx"})");
  ASSERT_TRUE(v.has_value());
  Named n;
  ASSERT_TRUE(decode(*v, n).has_value());
  EXPECT_EQ(encode(n), R"({"computer":"ABCDEFGHJKMNPQRSTVWX"})");
}

// A string is checked as a serial and gives "not a valid serial". Null, number and array are
// refused earlier with an "invalid type" message, of which only the prefix is compared for the
// number and the array.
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

}  // namespace
}  // namespace bridge
