#include "service/policy.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace host {
namespace {

TEST(HostPolicy, WindowPolicyPacking) {
  EXPECT_EQ((WindowPolicy{true, false, false}).packed(), 0x1u);
  EXPECT_EQ((WindowPolicy{false, true, true}).packed(), 0x10100u);
  EXPECT_EQ((WindowPolicy{true, true, true}).packed(), 0x10101u);
  EXPECT_EQ(WindowPolicy::unpack(0x10001), (WindowPolicy{true, false, true}));
  EXPECT_EQ(WindowPolicy::unpack(0xFF000000), WindowPolicy{});
}

// The policy file's text (none: no file) and its mode, and what the two
// questions of the host make of it: whether sessions are refused, told
// apart by a value set and one that cannot be read, and the window's flags.
TEST(HostPolicy, PolicyValuesOnRealFiles) {
  enum Refused { kNo, kSet, kUnreadable };
  struct Case {
    const char* what;
    std::optional<std::string> text;
    unsigned mode;
    Refused refused;
    std::uint32_t flags;
  };
  const Case cases[] = {
      {"no file", std::nullopt, 0644, kNo, 0},
      {"empty object", "{}", 0644, kNo, 0},
      {"Disabled 0, DisableSessions absent", R"({"Disabled": 0})", 0644, kNo, 0},
      {"Disabled FALSE with blanks", R"({"Disabled": " FALSE "})", 0644, kNo, 0},
      {"Disabled Yes", R"({"Disabled": "Yes"})", 0644, kSet, 0},
      {"Disabled bytes 00 00", R"({"Disabled": [0, 0]})", 0644, kNo, 0},
      {"Disabled bytes 00 01", R"({"Disabled": [0, 1]})", 0644, kSet, 0},
      {"Disabled empty text", R"({"Disabled": ""})", 0644, kNo, 0},
      {"Disabled text cut at NUL", R"({"Disabled": "0\u0000yes"})", 0644, kNo, 0},
      {"DisableSessions set", R"({"Disabled": 0, "DisableSessions": 1})", 0644, kSet, 0},
      {"Disabled unreadable", R"({"Disabled": true})", 0644, kUnreadable, 0},
      {"DisableSessions unreadable", R"({"DisableSessions": null})", 0644, kUnreadable, 0},
      {"AlwaysOwnDesktop unreadable", R"({"AlwaysOwnDesktop": {}})", 0644, kNo, 0x1},
      {"assistive window and input", R"({"AssistiveWindow": 1, "AssistiveInput": "on"})", 0644, kNo, 0x10100},
      {"assistive values unreadable", R"({"AssistiveWindow": -1, "AssistiveInput": 0.5})", 0644, kNo, 0},
      {"all three set", R"({"AlwaysOwnDesktop": [1], "AssistiveWindow": 2, "AssistiveInput": "1"})", 0644,
       kNo, 0x10101},
      {"file not JSON", "{", 0644, kUnreadable, 0x1},
      {"file group-writable", R"({"AssistiveWindow": 1})", 0664, kUnreadable, 0x1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::TempDir tmp;
    const platform::registry::Files files{tmp / "policy.json", tmp / "settings.json",
                                          static_cast<std::uint32_t>(::geteuid())};
    if (c.text) {
      std::ofstream(files.policy, std::ios::binary) << *c.text;
      ASSERT_EQ(::chmod(files.policy.c_str(), c.mode), 0);
    }
    const auto refusal = sessions_refusal(files);
    ASSERT_EQ(refusal.has_value(), c.refused != kNo);
    if (refusal) {
      EXPECT_EQ(refusal->unreadable, c.refused == kUnreadable) << refusal->why;
    }
    EXPECT_EQ(window_policy_flags(files), c.flags);
  }
}

}  // namespace
}  // namespace host
