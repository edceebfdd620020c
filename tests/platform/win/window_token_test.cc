// The approval window's desktop access and starts on Windows. The window
// station's and desktop's access lists are changed for real and read back;
// processes are started under the test's own token, which is what Wine
// gives any token (it does not apply LocalService logons or sessions).
#include "platform/win/window_token.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/win/win_services.h"

namespace platform::window {
namespace {

std::vector<AceEntry> sorted(std::vector<AceEntry> entries) {
  std::sort(entries.begin(), entries.end(), [](const AceEntry& a, const AceEntry& b) {
    return std::tie(a.sid, a.type, a.access) < std::tie(b.sid, b.type, b.access);
  });
  return entries;
}

// Removes every entry for the SID, whatever its type or access mask; the access test uses it to
// model a grant that drops the LocalService entries.
std::vector<AceEntry> without(std::vector<AceEntry> entries, std::string_view sid) {
  std::erase_if(entries, [&](const AceEntry& e) { return e.sid == sid; });
  return entries;
}

// Reads one object's DACL and returns it sorted; a failed read is recorded without stopping the
// test and gives an empty list, so later comparisons fail instead of dereferencing an error.
std::vector<AceEntry> dacl(WindowObject which) {
  auto entries = read_window_dacl(which);
  EXPECT_TRUE(entries) << entries.error().text();
  return entries ? sorted(*entries) : std::vector<AceEntry>{};
}

// Grant and revoke change exactly the window's entries of both objects; a
// LocalService entry that was there goes with the grant.
TEST(WindowsDesktopAccess, GrantAndRevokeChangeOnlyTheWindowsEntries) {
  const testing_support::MachineLock lock(testing_support::kServicesLock);
  ASSERT_TRUE(testing_support::use_interactive_desktop()) << GetLastError();
  // The pid ties this SID text to this process, so entries left by another run carry a different
  // SID.
  const std::string logon = "S-1-5-5-0-" + std::to_string(GetCurrentProcessId());
  // Someone else's entry, which must stay, and a LocalService one, which
  // must go.
  const std::string other = "S-1-5-21-1-2-3-" + std::to_string(GetCurrentProcessId());
  // Seeding both objects before the readback puts both entries into the "before" lists, so the
  // later expectations show the grant removes one and keeps the other.
  for (auto which : {WindowObject::Station, WindowObject::Desktop}) {
    auto seeded = edit_window_dacl(which, {{DaclEdit::Grant, 0x20001, other}, {DaclEdit::Grant, 0x20001, "S-1-5-19"}});
    ASSERT_TRUE(seeded) << seeded.error().text();
  }
  const auto station_before = dacl(WindowObject::Station);
  const auto desktop_before = dacl(WindowObject::Desktop);
  // Confirms the seeding took effect before the grant is judged against these lists.
  ASSERT_TRUE(std::ranges::count(station_before, AceEntry{0, 0x20001, other}) == 1);
  ASSERT_TRUE(std::ranges::count(desktop_before, AceEntry{0, 0x20001, "S-1-5-19"}) == 1);

  auto granted = grant_desktop(logon);
  ASSERT_TRUE(granted) << granted.error().text();
  // After the grant, the expected list is the "before" list minus every LocalService entry, plus
  // one allow entry for the logon SID; the station and the desktop get different masks, the same
  // ones grant_station_edits and grant_desktop_edits give in the rules test.
  auto station_expected = without(station_before, "S-1-5-19");
  station_expected.push_back({0, 0x2037F, logon});
  auto desktop_expected = without(desktop_before, "S-1-5-19");
  desktop_expected.push_back({0, 0x201FF, logon});
  // The expected lists are sorted again because push_back put the new entry at the end.
  EXPECT_EQ(dacl(WindowObject::Station), sorted(station_expected));
  EXPECT_EQ(dacl(WindowObject::Desktop), sorted(desktop_expected));

  auto revoked = revoke_desktop(logon);
  ASSERT_TRUE(revoked) << revoked.error().text();
  // Revoke removes only the logon SID's entries, so LocalService does not come back; no re-sort is
  // needed because erasing keeps the sorted order.
  EXPECT_EQ(dacl(WindowObject::Station), without(station_before, "S-1-5-19"));
  EXPECT_EQ(dacl(WindowObject::Desktop), without(desktop_before, "S-1-5-19"));
  // Revoking what is not there succeeds and changes nothing.
  ASSERT_TRUE(revoke_desktop(logon));
  EXPECT_EQ(dacl(WindowObject::Station), without(station_before, "S-1-5-19"));

  // A SID text that does not parse fails before anything is changed.
  EXPECT_FALSE(grant_desktop("S-1-5-5-x"));
  EXPECT_EQ(dacl(WindowObject::Station), without(station_before, "S-1-5-19"));

  // Cleanup: removes the seeded entry for the other SID from both objects; the LocalService
  // entries are already gone.
  for (auto which : {WindowObject::Station, WindowObject::Desktop}) {
    EXPECT_TRUE(edit_window_dacl(which, revoke_edits(other)));
  }
}

std::filesystem::path standin() {
  auto own = launch::own_program();
  EXPECT_TRUE(own);
  return own ? own->parent_path() / "mirelot_window_standin.exe" : std::filesystem::path();
}

// Session of this process, passed to the helpers; the result of ProcessIdToSessionId is not
// checked, so a failed call gives 0.
std::uint32_t own_session() {
  DWORD session = 0;
  ProcessIdToSessionId(GetCurrentProcessId(), &session);
  return session;
}

// Byte-wise ASCII lowercasing for comparing Windows paths that may differ only in case; the
// unsigned char cast keeps tolower defined for bytes above 127.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

TEST(WindowsWindowStart, StartsWithItsCommandLineFolderAndThreeVariables) {
  HANDLE own = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &own));
  HANDLE primary = nullptr;
  // start_as_user gets a primary token duplicated from the test's own token; the source handle is
  // closed, and the duplicate is owned by OwnedHandle.
  ASSERT_TRUE(DuplicateTokenEx(own, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation, TokenPrimary, &primary));
  CloseHandle(own);
  const OwnedHandle token(primary);

  // The nonce is a fixed prefix plus a number from 10000 to 19999 taken from the pid; for example,
  // pid 123456 gives 10000 + 3456 = 13456, so the .seen file names of different runs differ.
  const std::string nonce = "00003456789abcdef012345678" + std::to_string(10000 + GetCurrentProcessId() % 10000);
  const auto program = standin();
  auto started = start_as_user(token.get(), program, "--nonce " + nonce + " --options o0a1i0");
  ASSERT_TRUE(started) << started.error().text();
  EXPECT_NE(started->pid(), 0u);
  // Both layers of the wait result must be present before `**ended`, the exit code, is read.
  auto ended = started->wait(std::chrono::seconds(30));
  ASSERT_TRUE(ended && *ended);
  EXPECT_EQ(**ended, 0u);

  const auto seen = program.parent_path() / ("window-" + nonce + ".seen");
  std::vector<std::string> lines;
  {
    std::ifstream file(seen, std::ios::binary);
    for (std::string line; std::getline(file, line);) lines.push_back(line);
  }
  // The file is removed before any assertion, so a failing check does not leave it behind.
  std::filesystem::remove(seen);
  ASSERT_GE(lines.size(), 2u);
  // The command line must be the quoted program path followed by the arguments exactly as they
  // were passed.
  EXPECT_EQ(lines[0], "\"" + program.string() + "\" --nonce " + nonce + " --options o0a1i0");
  char root[MAX_PATH] = {};
  // Falls back to C:\Windows when this process has no SystemRoot; the expected folder and the
  // expected variables are both built from this same root.
  const std::string system_root =
      GetEnvironmentVariableA("SystemRoot", root, MAX_PATH) > 0 ? std::string(root) : "C:\\Windows";
  EXPECT_EQ(lower(lines[1]), lower(system32(system_root)));
  const std::vector<std::string> environment(lines.begin() + 2, lines.end());
  // Each of the window's variables must appear exactly once; other lines pass this loop, which is
  // why the check below looks for the test's own variable.
  for (const auto& variable : window_environment(system_root)) {
    EXPECT_EQ(std::ranges::count(environment, variable), 1) << variable;
  }
  // Nothing of the test's own environment is passed on.
  EXPECT_EQ(std::ranges::count_if(environment, [](const std::string& v) { return v.starts_with("WINEPREFIX="); }), 0);
}

// A missing program under the unchanged own token must fail with the system's own
// ERROR_FILE_NOT_FOUND code, not a generic error.
TEST(WindowsWindowStart, StartFailsWithTheSystemsCode) {
  HANDLE own = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &own));
  const OwnedHandle token(own);
  auto started = start_as_user(token.get(), standin().parent_path() / "no-such-window.exe", "--nonce x");
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().code, ERROR_FILE_NOT_FOUND);
}

TEST(WindowsHelperRun, GivesItsExitCodeOrEndsItAfterTheBound) {
  auto five = run_helper(standin(), "--exit 5", own_session(), std::chrono::seconds(30));
  ASSERT_TRUE(five) << five.error().text();
  EXPECT_EQ(*five, 5u);

  // A 60 s sleep under a 2 s bound must end as TimedOut with code 0; the 20 s ceiling shows the
  // wait ended near the bound instead of waiting out the sleep.
  const auto before = std::chrono::steady_clock::now();
  auto hung = run_helper(standin(), "--sleep 60000", own_session(), std::chrono::milliseconds(2000));
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().kind, IoKind::TimedOut);
  EXPECT_EQ(hung.error().code, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(20));
}

TEST(WindowsHelperRun, WaitForProcessEndsWithTheProcess) {
  launch::wait_for_pid(0);  // at once
  auto sleeper = start_helper(standin(), "--sleep 500", own_session());
  ASSERT_TRUE(sleeper) << sleeper.error().text();
  // wait_for_pid returns only after the process has ended, so a wait with zero timeout right after
  // it already finds exit code 0.
  launch::wait_for_pid(sleeper->pid());
  auto ended = sleeper->wait(std::chrono::milliseconds(0));
  ASSERT_TRUE(ended && *ended);
  EXPECT_EQ(**ended, 0u);
}

}  // namespace
}  // namespace platform::window
