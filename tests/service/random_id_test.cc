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

  testing_support::FakeRandom fake(0xF0);
  EXPECT_EQ(random_hex_id(fake), "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
}

TEST(RandomHexId, FailingSourceGivesTheOsErrorText) {
  testing_support::FakeRandom fake;
  fake.fail_with(platform::io_error_from_errno(38, "random source"));
  auto id = random_hex_id(fake);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().kind, platform::IoKind::Other);
  EXPECT_EQ(id.error().code, 38);
  EXPECT_EQ(id.error().message, "OS Error: 38");
}

}  // namespace
}  // namespace host
