#include "bridge/util/rate_limit.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace bridge {
namespace {

// One kind a minute, each kind on its own; a kind let through a minute ago
// or more is dropped from the table by the next call, whatever its kind.
TEST(RateLimit, EachKindOnceAMinuteAndOlderKindsDropped) {
  struct Step {
    std::uint64_t at_ms;
    std::string kind;
    bool allowed;
    std::size_t held;  // kinds in the table after the call
  };
  const Step steps[] = {
      {1'000, "1001 not a person", true, 1},
      {1'001, "1001 not a person", false, 1},
      {30'000, "1002 not a person", true, 2},        // another account
      {30'000, "1001 policy unreadable", true, 3},   // another cause
      {60'999, "1001 not a person", false, 3},       // a minute less 1 ms
      {61'000, "1001 not a person", true, 3},        // a whole minute
      {61'000, "1001 not a person", false, 3},
      {90'000, "1003 not a person", true, 2},        // the two of 30,000 dropped
      {300'000, "1001 policy unreadable", true, 1},  // everything else dropped
  };
  platform::ManualClock clock;
  RateLimit limit(clock);
  for (const auto& s : steps) {
    SCOPED_TRACE(std::to_string(s.at_ms) + " " + s.kind);
    clock.set(s.at_ms);
    EXPECT_EQ(limit.allow(s.kind), s.allowed);
    EXPECT_EQ(limit.size(), s.held);
  }
}

// A clock set back does not silence a kind for the time it went back.
TEST(RateLimit, AClockSetBackLetsTheKindThrough) {
  platform::ManualClock clock(500'000);
  RateLimit limit(clock);
  EXPECT_TRUE(limit.allow("disk full"));
  clock.set(10'000);
  EXPECT_TRUE(limit.allow("disk full"));
  EXPECT_FALSE(limit.allow("disk full"));
}

}  // namespace
}  // namespace bridge
