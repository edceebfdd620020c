/*
 * Checks the host's policy reading against real files written into a fresh temporary folder. The
 * first test pins how the three window flags of WindowPolicy pack into one number: the first flag
 * is 0x1, the second 0x100 and the third 0x10000, one per byte. The second test writes each case's
 * policy text and mode, then puts the same Files to both sessions_refusal and window_policy_flags.
 * It compares whether sessions are refused, the refusal's reason and the flags.
 */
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
  // Example: {true, false, false} sets only byte 0, so the packed value is 0x1. {false, true,
  // true} sets bytes 1 and 2, so it is 0x100 + 0x10000 = 0x10100.
  EXPECT_EQ((WindowPolicy{true, false, false}).packed(), 0x1u);
  EXPECT_EQ((WindowPolicy{false, true, true}).packed(), 0x10100u);
  EXPECT_EQ((WindowPolicy{true, true, true}).packed(), 0x10101u);
  EXPECT_EQ(WindowPolicy::unpack(0x10001), (WindowPolicy{true, false, true}));
  // Byte 3 is not read back: 0xFF000000 unpacks to all three flags false.
  EXPECT_EQ(WindowPolicy::unpack(0xFF000000), WindowPolicy{});
}

// The policy file's text (none: no file) and its mode, and what the two
// questions of the host make of it: whether sessions are refused and why
// (a value set, one value that cannot be read, or the whole file that cannot
// be read, told with its path), and the window's flags.
TEST(HostPolicy, PolicyValuesOnRealFiles) {
  // kNo: no refusal; kSet: refused because a value is set; kUnreadable: refused because a value or
  // the file could not be read, which is the refusal's unreadable member.
  enum Refused { kNo, kSet, kUnreadable };
  struct Case {
    const char* what;
    std::optional<std::string> text;
    unsigned mode;
    Refused refused;
    // The refusal's text, with "<file>" for the policy file's path.
    std::string why;
    // The expected result of window_policy_flags, in the same packed layout as
    // WindowPolicy::packed.
    std::uint32_t flags;
  };
  // Shared tail of the message for a value of a type that is not accepted; booleans, null and
  // objects all end up here in the cases below.
  const std::string wrong_type = " is not a number, a text or a list of bytes";
  // An unreadable AlwaysOwnDesktop or an unreadable file gives the flags 0x1. Unreadable assistive
  // values give 0. The Disabled cases show that zero, "FALSE" with blanks, all-zero bytes, empty
  // text and text that holds 0 before a NUL do not count as set.
  const Case cases[] = {
      {"no file", std::nullopt, 0644, kNo, "", 0},
      {"empty object", "{}", 0644, kNo, "", 0},
      {"Disabled 0, DisableSessions absent", R"({"Disabled": 0})", 0644, kNo, "", 0},
      {"Disabled FALSE with blanks", R"({"Disabled": " FALSE "})", 0644, kNo, "", 0},
      {"Disabled Yes", R"({"Disabled": "Yes"})", 0644, kSet, "the policy value Disabled is set", 0},
      {"Disabled bytes 00 00", R"({"Disabled": [0, 0]})", 0644, kNo, "", 0},
      {"Disabled bytes 00 01", R"({"Disabled": [0, 1]})", 0644, kSet, "the policy value Disabled is set", 0},
      {"Disabled empty text", R"({"Disabled": ""})", 0644, kNo, "", 0},
      {"Disabled text cut at NUL", R"({"Disabled": "0\u0000yes"})", 0644, kNo, "", 0},
      {"DisableSessions set", R"({"Disabled": 0, "DisableSessions": 1})", 0644, kSet,
       "the policy value DisableSessions is set", 0},
      {"Disabled unreadable", R"({"Disabled": true})", 0644, kUnreadable,
       "the policy value Disabled cannot be read: <file>: the value Disabled" + wrong_type, 0},
      {"DisableSessions unreadable", R"({"DisableSessions": null})", 0644, kUnreadable,
       "the policy value DisableSessions cannot be read: <file>: the value DisableSessions" + wrong_type, 0},
      {"AlwaysOwnDesktop unreadable", R"({"AlwaysOwnDesktop": {}})", 0644, kNo, "", 0x1},
      {"assistive window and input", R"({"AssistiveWindow": 1, "AssistiveInput": "on"})", 0644, kNo, "", 0x10100},
      {"assistive values unreadable", R"({"AssistiveWindow": -1, "AssistiveInput": 0.5})", 0644, kNo, "", 0},
      {"all three set", R"({"AlwaysOwnDesktop": [1], "AssistiveWindow": 2, "AssistiveInput": "1"})", 0644, kNo, "",
       0x10101},
      // The whole file: none of its values is read, whichever is named.
      {"file not JSON", "{", 0644, kUnreadable, "the policy file cannot be read: <file>: not valid JSON at byte 2",
       0x1},
      {"file not an object", R"([{"Disabled": 0}])", 0644, kUnreadable,
       "the policy file cannot be read: <file>: not a JSON object", 0x1},
      {"a value given twice", R"({"AssistiveWindow": 1, "AssistiveWindow": 1})", 0644, kUnreadable,
       "the policy file cannot be read: <file>: the value AssistiveWindow is given twice", 0x1},
      {"file group-writable", R"({"AssistiveWindow": 1})", 0664, kUnreadable,
       "the policy file cannot be read: <file>: writable by group or others", 0x1},
  };
  // Each case gets its own TempDir, so a file from one case never reaches the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::TempDir tmp;
    const platform::registry::Files files{tmp / "policy.json", tmp / "settings.json",
                                          static_cast<std::uint32_t>(::geteuid())};
    if (c.text) {
      // Binary mode writes the text byte for byte; the NUL case is a JSON escape, so no raw NUL is
      // written.
      std::ofstream(files.policy, std::ios::binary) << *c.text;
      // The mode the stream creates depends on the umask, so chmod sets it exactly; this is how
      // the 0664 case becomes group-writable.
      ASSERT_EQ(::chmod(files.policy.c_str(), c.mode), 0);
    }
    const auto refusal = sessions_refusal(files);
    ASSERT_EQ(refusal.has_value(), c.refused != kNo);
    if (refusal) {
      // The reason is streamed on failure, so a wrong kind of refusal shows what the code said.
      EXPECT_EQ(refusal->unreadable, c.refused == kUnreadable) << refusal->why;
      std::string why = c.why;
      if (const auto at = why.find("<file>"); at != std::string::npos) why.replace(at, 6, files.policy.string());
      EXPECT_EQ(refusal->why, why);
    }
    // Flags are checked in every case, refused or not, because the two questions read the file on
    // their own.
    EXPECT_EQ(window_policy_flags(files), c.flags);
  }
}

}  // namespace
}  // namespace host
