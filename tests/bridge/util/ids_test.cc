/*
 * Checks the random hex and hex conversion helpers in ids. FakeRandom makes draws predictable or
 * makes them fail, and the system source is used to check length and alphabet. The tests cover
 * byte order, zero-length and failing draws, zeroing on failure, and strict parsing of hex back
 * into bytes.
 */
#include "bridge/util/ids.h"

#include <gtest/gtest.h>

#include <array>

#include "support/fake_random.h"

namespace bridge {
namespace {

using testing_support::FakeRandom;

TEST(RandomHex, TwoLowercaseHexCharactersPerByteHighHalfFirst) {
  // Seeded at 0xFC, the fake gives bytes that count up and wrap past 0xFF, as the expected text
  // shows. Each byte becomes two lowercase digits, high half first.
  FakeRandom random(0xFC);
  auto id = ids::random_hex(6, random);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(*id, "fcfdfeff0001");
}

TEST(RandomHex, SystemSourceGivesLowercaseHexOfTheRightLength) {
  struct Case {
    std::size_t bytes;
    std::size_t chars;
  };
  // Each byte gives two characters, so these constants are 16, 8 and 32 bytes.
  const Case cases[] = {{ids::kMessageIdBytes, 32}, {ids::kFrameCodeBytes, 16}, {ids::kTokenBytes, 64}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto a = ids::random_hex(c.bytes);
    auto b = ids::random_hex(c.bytes);
    ASSERT_TRUE(a.has_value());
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(a->size(), c.chars);
    EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos) << *a;
    // Two draws from the system source are expected to differ.
    EXPECT_NE(*a, *b);
  }
}

TEST(RandomHex, ZeroBytesDrawsNothing) {
  FakeRandom random;
  // The source is set to fail, so any call would show up as an error. Zero bytes must give empty
  // text without one.
  random.fail_with(platform::io_error(platform::IoKind::Other, "must not be called"));
  auto id = ids::random_hex(0, random);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(*id, "");
  EXPECT_EQ(random.calls(), 0);
}

TEST(RandomHex, SourceFailureGivesItsErrorAsOtherAndNoText) {
  FakeRandom random;
  random.fail_with(platform::IoError{platform::IoKind::Interrupted, 4, "random source: interrupted"});
  auto id = ids::random_hex(16, random);
  ASSERT_FALSE(id.has_value());
  // Whatever kind of error the source reports becomes Other, while its code and message pass
  // through unchanged.
  EXPECT_EQ(id.error().kind, platform::IoKind::Other);
  EXPECT_EQ(id.error().code, 4);
  EXPECT_EQ(id.error().message, "random source: interrupted");
}

TEST(FillRandom, FailureLeavesNoPartialBytes) {
  FakeRandom random;
  random.fail_with(platform::io_error(platform::IoKind::Other, "broken"));
  std::array<std::uint8_t, 4> out{1, 2, 3, 4};
  EXPECT_FALSE(ids::fill_random(out, random).has_value());
  // On failure the buffer is zeroed, not left with its old contents or part of a draw.
  EXPECT_EQ(out, (std::array<std::uint8_t, 4>{}));
}

TEST(Hex, ReadsEitherCaseAndOnlyTheExactLength) {
  struct Case {
    std::string_view text;
    bool ok;
  };
  // Text must be exactly two hex digits per output byte, in any mix of case, with no prefix and no
  // spaces; to_hex writes lowercase.
  const Case cases[] = {
      {"00ff7a", true}, {"00FF7A", true}, {"00Ff7a", true},  {"00ff7", false}, {"00ff7a0", false},
      {"00ff7g", false}, {"00 ff7a", false}, {"", false},   {"0xff7a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::array<std::uint8_t, 3> out{};
    ASSERT_EQ(ids::from_hex(c.text, out), c.ok);
    if (c.ok) {
      EXPECT_EQ(out, (std::array<std::uint8_t, 3>{0x00, 0xFF, 0x7A}));
      EXPECT_EQ(ids::to_hex(out), "00ff7a");
    }
  }
}

}  // namespace
}  // namespace bridge
