/*
 * Checks the launcher's pure rules with fixed inputs and expected outputs. It covers reading the
 * start arguments into a LaunchRequest, the separate flag for a request whole but for session 0,
 * the banded result codes and the unsigned number reader under them, the options text and Windows
 * command line built from a packed policy, and the choice of run mode from a command line. No test
 * touches the system, so each case runs independently.
 */
#include "launcher/rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace launcher {
namespace {

// Thirty-two lowercase hex characters; the refusal cases build bad nonces from it by dropping or
// adding a character, using uppercase, or ending in a non-hex letter.
const std::string kNonce = "0123456789abcdef0123456789abcdef";

TEST(LauncherArgs, AcceptsTheThreeStartArguments) {
  struct Case {
    std::string session;
    std::string options;
    std::uint32_t session_id;
    WindowPolicy policy;
  };
  // A session may carry one leading '+' or leading zeros ("+7" and "007" both give 7). Each of o,
  // a and i is followed by 0 or 1 and sets the policy's three flags in that order, so "o0a1i0"
  // gives {false, true, false}.
  const Case cases[] = {
      {"7", "o0a0i0", 7, {}},
      {"+7", "o1a0i0", 7, {true, false, false}},
      {"007", "o0a1i0", 7, {false, true, false}},
      {"1", "o0a0i1", 1, {false, false, true}},
      {"99999", "o1a1i1", 99999, {true, true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.session + " " + c.options);
    std::vector<std::string> args{"MirelotLauncher", c.session, kNonce, c.options};
    auto request = parse_launch_args(args);
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(*request, (LaunchRequest{kNonce, c.session_id, c.policy}));
  }
}

// Refused, and none of them a request that is whole but for session 0.
TEST(LauncherArgs, RefusesEverythingElse) {
  // The first three cases name session 0 but also have a bad nonce, bad options or a missing
  // argument, so names_no_session must stay false for them. "99999" passes above while "100000"
  // fails here, which bounds the session number.
  const std::vector<std::vector<std::string>> cases = {
      {"MirelotLauncher", "0", "0123456789ABCDEF0123456789abcdef", "o0a0i0"},
      {"MirelotLauncher", "0", kNonce, "o2a0i0"},
      {"MirelotLauncher", "0", kNonce},
      {"MirelotLauncher", "100000", kNonce, "o0a0i0"},
      {"MirelotLauncher", "-7", kNonce, "o0a0i0"},
      {"MirelotLauncher", "7a", kNonce, "o0a0i0"},
      {"MirelotLauncher", "+", kNonce, "o0a0i0"},
      {"MirelotLauncher", "", kNonce, "o0a0i0"},
      {"MirelotLauncher", "4294967296", kNonce, "o0a0i0"},
      {"MirelotLauncher", " 7", kNonce, "o0a0i0"},
      {"MirelotLauncher", "7", "0123456789ABCDEF0123456789abcdef", "o0a0i0"},
      {"MirelotLauncher", "7", kNonce.substr(1), "o0a0i0"},
      {"MirelotLauncher", "7", kNonce + "0", "o0a0i0"},
      {"MirelotLauncher", "7", "0123456789abcdef0123456789abcdeg", "o0a0i0"},
      {"MirelotLauncher", "7", kNonce, "o2a0i0"},
      {"MirelotLauncher", "7", kNonce, "O0A0I0"},
      {"MirelotLauncher", "7", kNonce, "o0a0i"},
      {"MirelotLauncher", "7", kNonce, "o0a0i00"},
      {"MirelotLauncher", "7", kNonce, "o0i0a0"},
      {"MirelotLauncher", "7", kNonce},
      {"MirelotLauncher", "7", kNonce, "o0a0i0", "extra"},
      {},
  };
  for (const auto& args : cases) {
    std::string shown;
    for (const auto& a : args) shown += "[" + a + "]";
    SCOPED_TRACE(shown);
    EXPECT_FALSE(parse_launch_args(args).has_value());
    EXPECT_FALSE(names_no_session(args));
  }
}

// A request whole but for session 0 is refused as naming no login session.
TEST(LauncherArgs, SessionZeroNamesNoLoginSession) {
  // Every spelling that reads as zero is flagged, while parse_launch_args still refuses the
  // request.
  for (const char* session : {"0", "+0", "000"}) {
    SCOPED_TRACE(session);
    const std::vector<std::string> args{"MirelotLauncher", session, kNonce, "o1a0i1"};
    EXPECT_FALSE(parse_launch_args(args).has_value());
    EXPECT_TRUE(names_no_session(args));
  }
}

// band adds the detail to the band's base, so band(kWindowFailed, 5) gives 400005. The sum stops
// at 4294967295: 4294567295 plus 400000 reaches it exactly, 4294567294 stays one below, and
// 4294967295 plus 200000 is held at the top. error_number gives the magnitude, so -5 and 5 give
// the same number.
TEST(LauncherCodes, BandsAddAndStopAtTheTop) {
  EXPECT_EQ(band(kGrantNotRun, 0), 100000u);
  EXPECT_EQ(band(kGrantFailed, 1), 200001u);
  EXPECT_EQ(band(kWindowNotStarted, 2), 300002u);
  EXPECT_EQ(band(kWindowFailed, 5), 400005u);
  EXPECT_EQ(band(kGrantFailed, 4294967295u), 4294967295u);
  EXPECT_EQ(band(kWindowFailed, 4294567295u), 4294967295u);
  EXPECT_EQ(band(kWindowFailed, 4294567294u), 4294967294u);
  EXPECT_EQ(error_number(-5), 5u);
  EXPECT_EQ(error_number(13), 13u);
}

// One optional leading '+' and any leading zeros are accepted. A bare sign, a minus, a trailing
// space, a second '+' or a value above 4294967295 is refused.
TEST(LauncherCodes, ReadsUnsignedNumbers) {
  EXPECT_EQ(parse_u32("+42"), 42u);
  EXPECT_EQ(parse_u32("0042"), 42u);
  EXPECT_EQ(parse_u32("4294967295"), 4294967295u);
  for (const char* bad : {"", "+", "-42", "x", "4294967296", "42 ", "++1", "1+"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_u32(bad).has_value());
  }
}

// Each flag packs into its own byte: o into 0x10000, a into 0x100 and i into 0x1. options_text
// reads those three, so the top byte in 0xFF010101 changes nothing. A logon SID only needs the
// prefix "S-1-5-5-" with its closing dash.
TEST(LauncherWindow, OptionsAndTheWindowsCommandLine) {
  EXPECT_EQ(options_text(pack_policy({})), "o0a0i0");
  EXPECT_EQ(pack_policy({true, true, true}), 0x10101u);
  EXPECT_EQ(options_text(0x100), "o0a1i0");
  EXPECT_EQ(options_text(0xFF010101), "o1a1i1");
  EXPECT_EQ(windows_window_arguments(kNonce, 0x10001),
            "--nonce 0123456789abcdef0123456789abcdef --options o1a0i1");
  EXPECT_EQ(windows_command_line("C:\\Program Files\\Mirelot\\mirelot-consent.exe", "--nonce n --options o0a0i0"),
            "\"C:\\Program Files\\Mirelot\\mirelot-consent.exe\" --nonce n --options o0a0i0");
  EXPECT_TRUE(is_logon_sid_text("S-1-5-5-0-123456"));
  EXPECT_TRUE(is_logon_sid_text("S-1-5-5-"));
  EXPECT_FALSE(is_logon_sid_text("S-1-5-19"));
  EXPECT_FALSE(is_logon_sid_text("S-1-5-5"));
}

// With no arguments, or a first argument that is neither flag, the mode is Service. "--grant" with
// no identity is Refused, but "--revoke" with none is Service. A non-logon SID is Refused. For
// Revoke, the third argument goes through the same reading as parse_u32, so "-42", "x" or a value
// that overflows leaves wait_for empty, and later arguments are ignored.
TEST(LauncherMode, ChoosesTheModeFromTheCommandLine) {
  auto logon = [](std::string_view text) { return is_logon_sid_text(text); };
  const std::string sid = "S-1-5-5-0-42";
  struct Case {
    std::vector<std::string> args;
    Mode mode;
    std::optional<std::uint32_t> wait_for;
  };
  const Case cases[] = {
      {{}, Mode::Service, {}},
      {{"--grant"}, Mode::Refused, {}},
      {{"--revoke"}, Mode::Service, {}},
      {{"7"}, Mode::Service, {}},
      {{"MirelotLauncher", "7", kNonce, "o0a0i0"}, Mode::Service, {}},
      {{"--grant", sid}, Mode::Grant, {}},
      {{"--grant", sid, "ignored", "too"}, Mode::Grant, {}},
      {{"--grant", "S-1-5-19"}, Mode::Refused, {}},
      {{"--revoke", "S-1-5-19", "+42"}, Mode::Refused, {}},
      {{"--revoke", sid}, Mode::Revoke, {}},
      {{"--revoke", sid, "+42"}, Mode::Revoke, 42u},
      {{"--revoke", sid, "42", "ignored"}, Mode::Revoke, 42u},
      {{"--revoke", sid, "-42"}, Mode::Revoke, {}},
      {{"--revoke", sid, "x"}, Mode::Revoke, {}},
      {{"--revoke", sid, "4294967296"}, Mode::Revoke, {}},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    SCOPED_TRACE(shown);
    auto choice = choose_mode(c.args, logon);
    EXPECT_EQ(choice.mode, c.mode);
    EXPECT_EQ(choice.wait_for, c.wait_for);
    // Only Grant and Revoke carry an identity, and in each of those cases it is the logon SID
    // given.
    if (c.mode == Mode::Grant || c.mode == Mode::Revoke) {
      EXPECT_EQ(choice.identity, sid);
    }
  }
}

}  // namespace
}  // namespace launcher
