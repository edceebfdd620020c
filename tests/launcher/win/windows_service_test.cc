// The launcher program on Windows as the broker sees it: installed as
// MirelotLauncher, started through the service manager with its three
// arguments, its result only the code of its stopped report. The program
// under test takes a copy of its own token as the window's (Wine cannot log
// LocalService on) and starts the stand-in window beside it, which ends with
// the code its nonce asks for.
#include "platform/launch.h"
#include "platform/win/service.h"
#include "platform/win/window_token.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/win/win_program.h"
#include "support/win/win_services.h"

namespace launcher {
namespace {

std::filesystem::path folder() {
  auto own = platform::launch::own_program();
  return own ? own->parent_path() / "launcher-under-test" : std::filesystem::path();
}

std::filesystem::path program() { return folder() / "mirelot_launcher_own_token.exe"; }

std::vector<platform::window::AceEntry> logon_entries() {
  auto entries = platform::window::read_window_dacl(platform::window::WindowObject::Station);
  EXPECT_TRUE(entries) << entries.error().text();
  std::vector<platform::window::AceEntry> logons;
  if (!entries) return logons;
  for (const auto& entry : *entries) {
    if (entry.sid.starts_with("S-1-5-5-")) logons.push_back(entry);
  }
  return logons;
}

// Waits up to 60 s for the launch's revoke run to have taken its entry out,
// so that the next test that changes the access lists does not race it. The
// revoke run waits for a window that lasts 5 s: seconds under Wine.
bool revoked() {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!logon_entries().empty()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

class LauncherService : public testing::Test {
 protected:
  LauncherService() : lock_(testing_support::kServicesLock) {
    EXPECT_TRUE(testing_support::use_interactive_desktop()) << GetLastError();
  }
  ~LauncherService() override { EXPECT_TRUE(revoked()); }

  // Installs the launcher, starts it with the three arguments and gives its
  // stopped report.
  std::optional<SERVICE_STATUS_PROCESS> launch(const std::vector<std::string>& args) {
    testing_support::InstalledService service(L"MirelotLauncher", L"\"" + program().wstring() + L"\"");
    EXPECT_TRUE(service.installed()) << GetLastError();
    if (!service.installed()) return std::nullopt;
    auto started = platform::service::start_service("MirelotLauncher", args);
    if (!started) {
      // What the service manager holds of the launcher after the refused
      // start tells whether the program ran at all.
      const auto stopped = service.stopped(std::chrono::seconds(5));
      ADD_FAILURE() << started.error().text() << "; the launcher's stopped report: "
                    << (stopped ? std::to_string(stopped->dwWin32ExitCode) + "/" +
                                      std::to_string(stopped->dwServiceSpecificExitCode)
                                : std::string("none within 5 s"));
      return std::nullopt;
    }
    auto stopped = service.stopped();
    EXPECT_TRUE(stopped) << "the launcher gave no stopped report within a minute";
    return stopped;
  }

  // The launch's code, as the stopped report carries it with 1066; none when
  // there was no report (the launch says why).
  static std::optional<testing_support::ExitCode> code_of(const std::optional<SERVICE_STATUS_PROCESS>& status) {
    if (!status) return std::nullopt;
    EXPECT_EQ(status->dwWin32ExitCode, status->dwServiceSpecificExitCode == 0 ? 0u : 1066u);
    return testing_support::ExitCode{status->dwServiceSpecificExitCode};
  }

  static std::string nonce(std::string_view first_four) {
    // 4 + 23 + 5 characters.
    return std::string(first_four) + "3456789abcdef0123456789" + std::to_string(10000 + GetCurrentProcessId() % 10000);
  }

 private:
  testing_support::MachineLock lock_;
};

TEST_F(LauncherService, BadArgumentsEndWithTwenty) {
  EXPECT_EQ(code_of(launch({"12", nonce("0000")})), 20u);
  EXPECT_EQ(code_of(launch({"0", nonce("0000"), "o0a0i0"})), 20u);
}

TEST_F(LauncherService, WindowStartsWithItsNonceAndOptionsAndItsCodeIsTheLaunchs) {
  const std::string ok = nonce("0000");
  EXPECT_EQ(code_of(launch({"1", ok, "o0a1i0"})), 0u);
  const auto seen = folder() / ("window-" + ok + ".seen");
  const auto lines = testing_support::lines_of(seen, 1);
  std::filesystem::remove(seen);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "\"" + (folder() / "mirelot-consent.exe").string() + "\" --nonce " + ok + " --options o0a1i0");

  // A window that ends within the watch with 5.
  const std::string five = nonce("0005");
  EXPECT_EQ(code_of(launch({"1", five, "o0a0i0"})), 400005u);
  std::filesystem::remove(folder() / ("window-" + five + ".seen"));
}

// The grant run gives the window's logon the window station while the window
// runs; the revoke run waits for it to end and takes the entry out again.
TEST_F(LauncherService, AccessLastsAsLongAsTheWindow) {
  ASSERT_TRUE(logon_entries().empty());
  const std::string lasting = nonce("ffff");
  EXPECT_EQ(code_of(launch({"1", lasting, "o0a0i0"})), 0u);
  const auto granted = logon_entries();
  ASSERT_EQ(granted.size(), 1u);
  EXPECT_EQ(granted[0].access, 0x2037Fu);
  EXPECT_TRUE(revoked());
  std::filesystem::remove(folder() / ("window-" + lasting + ".seen"));
}


TEST(LauncherByHand, HelperModesAndTheServiceOutsideTheManager) {
  const testing_support::MachineLock lock(testing_support::kServicesLock);
  struct Case {
    const wchar_t* arguments;
    DWORD code;
  };
  const Case cases[] = {
      {L"--grant", 1},
      {L"--grant S-1-5-19", 1},
      {L"--revoke S-1-5-5-x", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::filesystem::path(c.arguments).string());
    const auto ran = testing_support::run_by_hand(program(), c.arguments);
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(ran->code, c.code);
    EXPECT_EQ(ran->error, "");
  }
  const auto ran = testing_support::run_by_hand(program(), L"");
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(ran->code, 1u);
  EXPECT_TRUE(ran->error.starts_with("This is part of Mirelot's broker service, for Windows to start: ")) << ran->error;
  EXPECT_NE(ran->error.find("1063"), std::string::npos) << ran->error;
}

}  // namespace
}  // namespace launcher
