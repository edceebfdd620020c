// The approval window's token values and desktop edits, the same on every
// platform.
#include "platform/rules/window_token.h"

#include <gtest/gtest.h>

namespace platform::window {
namespace {

// The integrity depends only on bit 0x100: flags without it give 0x4000 and flags with it give
// 0x2100, whatever bits 0x1 and 0x10000 hold; for example, 0x10101 gives 0x2100.
TEST(WindowTokenRules, IntegrityFollowsOnlyTheAssistiveWindowBit) {
  struct Case {
    std::uint32_t flags;
    std::uint32_t integrity;
  };
  const Case cases[] = {
      {0x0, 0x4000}, {0x1, 0x4000}, {0x10000, 0x4000}, {0x10001, 0x4000}, {0x100, 0x2100}, {0x10101, 0x2100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    EXPECT_EQ(window_integrity(c.flags), c.integrity);
  }
}

TEST(WindowTokenRules, DefaultDaclEditsAndEnvironment) {
  const std::string logon = "S-1-5-5-0-123456";
  // SDDL text granting all access to SYSTEM and to the logon SID, and read-control to the owner.
  EXPECT_EQ(token_default_dacl(logon), "D:(A;;GA;;;SY)(A;;GA;;;S-1-5-5-0-123456)(A;;RC;;;OW)");
  // Both grant lists grant first and then revoke LocalService, and revoke_edits removes only the
  // given SID; the Windows test sees the same on the real objects.
  EXPECT_EQ(grant_station_edits(logon),
            (std::vector<DaclEdit>{{DaclEdit::Grant, 0x2037F, logon}, {DaclEdit::Revoke, 0, "S-1-5-19"}}));
  EXPECT_EQ(grant_desktop_edits(logon),
            (std::vector<DaclEdit>{{DaclEdit::Grant, 0x201FF, logon}, {DaclEdit::Revoke, 0, "S-1-5-19"}}));
  EXPECT_EQ(revoke_edits(logon), (std::vector<DaclEdit>{{DaclEdit::Revoke, 0, logon}}));
  EXPECT_EQ(window_environment("D:\\Win"),
            (std::vector<std::string>{"SystemRoot=D:\\Win", "windir=D:\\Win", "PATH=D:\\Win\\System32"}));
  EXPECT_EQ(system32("D:\\Win"), "D:\\Win\\System32");
}

}  // namespace
}  // namespace platform::window
