/*
 * Checks that random_hex_id gives 32 lowercase hex digits that differ from draw to draw, that a
 * FakeRandom source's bytes come out in order, and that a failing source's error reaches the
 * caller as its OS error text.
 */
#include "service/random_id.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "support/fake_random.h"

namespace host {
namespace {

TEST(RandomHexId, ThirtyTwoLowercaseHexDifferentEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto id = random_hex_id();
    ASSERT_TRUE(id);
    ASSERT_EQ(id->size(), 32u);
    EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos) << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 100u);

  // The fake counts up from 0xF0, so its sixteen bytes f0 to ff each print as two lowercase digits
  // and fill the 32 characters.
  testing_support::FakeRandom fake(0xF0);
  EXPECT_EQ(random_hex_id(fake), "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
}

// The text is the whole error: the source's code in decimal, a failed
// status's top bit cleared, and nothing after it.
TEST(RandomHexId, FailingSourceGivesTheOsErrorText) {
  const struct {
    int code;
    const char* text;
  } cases[] = {
      {38, "OS Error: 38"},
      {static_cast<int>(0xC0000001u), "OS Error: 1073741825"},
      {static_cast<int>(0xC000009Au), "OS Error: 1073741978"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    testing_support::FakeRandom fake;
    // Clearing the top bit turns 0xC0000001 into 0x40000001, which is 1073741825 in decimal; the
    // fake's own message never appears in the text.
    fake.fail_with(platform::IoError{platform::IoKind::Other, c.code, "random source: the generator failed"});
    auto id = random_hex_id(fake);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().kind, platform::IoKind::Other);
    EXPECT_EQ(id.error().text(), c.text);
  }
}

}  // namespace
}  // namespace host
