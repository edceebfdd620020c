// The test broker killed with SIGKILL at random moments while a session
// sends and another reads: nothing acknowledged is lost, stored twice or
// damaged, everything stored reaches its reader, only the batch in flight at
// a kill is seen twice, and every start succeeds. A few rounds here;
// bench/kill_bench runs thousands.

#include <gtest/gtest.h>

#include "support/posix/kill_rounds.h"
#include "support/temp_dir.h"

namespace testing_support {
namespace {

TEST(KillRounds, NothingAcknowledgedIsLostAcrossKills) {
  if (mcp_testing::kTestBrokerProgram == nullptr) GTEST_SKIP() << "the test broker is not built";
  TempDir dir;
  const auto seed = static_cast<std::uint32_t>(std::random_device{}());
  SCOPED_TRACE("seed " + std::to_string(seed));
  auto expect_sound = [](const KillFigures& f) {
    EXPECT_EQ(f.failed_starts, 0u);
    EXPECT_EQ(f.lost, 0u);
    EXPECT_EQ(f.stored_twice, 0u);
    EXPECT_EQ(f.never_received, 0u);
    EXPECT_EQ(f.repeated_otherwise, 0u);
    EXPECT_EQ(f.damaged, 0u);
  };
  KillFigures f = KillRounds(dir / "person", seed).run(20);
  expect_sound(f);
  // On a loaded machine one send can outlast every round's kill window of
  // 30 ms; a second series with windows ten times as wide then lets
  // messages through.
  if (f.sent == 0 || f.received == 0) {
    f = KillRounds(dir / "person-wider", seed, std::chrono::milliseconds(300)).run(20);
    expect_sound(f);
  }
  // The rounds did something: messages went through.
  EXPECT_GT(f.sent, 0u);
  EXPECT_GT(f.received, 0u);
}

}  // namespace
}  // namespace testing_support
