// The Windows service glue under the real service manager: a stand-in
// service is installed, started with arguments, stopped, and its stopped
// report read the moment it comes (the manager forgets the codes once the
// process is gone).
#include "platform/win/service.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "support/win/win_services.h"

namespace platform::service {
namespace {

TEST(WindowsServiceGlue, OutsideTheServiceManagerTheBodyNeverRuns) {
  // Taken by each test here that uses the service manager, so those tests never overlap.
  const testing_support::MachineLock lock(testing_support::kServicesLock);
  bool ran = false;
  auto first = run_dispatcher("MirelotStandin", [&](const std::vector<std::string>&) -> std::uint32_t {
    ran = true;
    return 0;
  });
  ASSERT_FALSE(first);
  // 1063 is the Win32 error for a process that asks to be dispatched without the service manager
  // having started it.
  EXPECT_EQ(first.error().code, 1063);
  auto second = run_dispatcher("MirelotStandin", [&](const std::vector<std::string>&) -> std::uint32_t {
    ran = true;
    return 0;
  });
  ASSERT_FALSE(second);
  // The second attempt is refused as AlreadyExists even though the first one failed, so dispatch
  // is attempted once per process.
  EXPECT_EQ(second.error().kind, IoKind::AlreadyExists);
  EXPECT_FALSE(ran);
}

TEST(WindowsServiceGlue, ArgumentsDecodeEveryEntry) {
  // A lone high surrogate between a and b; the expected output keeps the entry, with a replacement
  // in its place.
  const wchar_t broken[] = {L'a', 0xD800, L'b', 0};
  const wchar_t* argv[] = {L"MirelotLauncher", L"12", broken};
  // The literal is split so that b is not taken into the \xBD escape.
  EXPECT_EQ(service_args(argv), (std::vector<std::string>{"MirelotLauncher", "12", "a\xEF\xBF\xBD" "b"}));
}

std::filesystem::path standin_program() {
  std::wstring own(MAX_PATH, L'\0');
  // GetModuleFileNameW returns the count of characters written, so the resize trims the buffer to
  // the path.
  own.resize(GetModuleFileNameW(nullptr, own.data(), static_cast<DWORD>(own.size())));
  return std::filesystem::path(own).parent_path() / "mirelot_service_standin.exe";
}

std::wstring standin_command(const std::filesystem::path& out, const std::wstring& mode) {
  // Both paths are quoted so spaces in them survive; the mode word goes last, unquoted.
  return L"\"" + standin_program().wstring() + L"\" \"" + out.wstring() + L"\" " + mode;
}

// The service manager can take several seconds to start a service, and now
// and then fails a start outright; a start is tried up to three times.
template <class Start>
std::expected<void, IoError> start_with_retry(Start start) {
  auto started = start();
  // 1056 means the service is already running, which no retry changes, so it returns at once;
  // otherwise there are at most three calls.
  for (int tries = 1; tries < 3 && !started && started.error().code != 1056; ++tries) started = start();
  return started;
}

TEST(WindowsServiceGlue, LauncherStartsWithItsThreeArgumentsOnceAtATime) {
  testing_support::TempDir tmp;
  const auto out = tmp / "launcher.out";
  const testing_support::MachineLock lock(testing_support::kServicesLock);
  testing_support::InstalledService standin(L"MirelotLauncher", standin_command(out, L"hold"));
  ASSERT_TRUE(standin.installed()) << GetLastError();
  const std::string nonce = "0123456789abcdef0123456789abcdef";

  auto started = start_with_retry([&] { return start_launcher(12, nonce, 0x100); });
  ASSERT_TRUE(started) << started.error().text();
  EXPECT_EQ(testing_support::lines_of(out, 4), (std::vector<std::string>{"MirelotLauncher", "12", nonce, "o0a1i0"}));

  // Still start pending: a second launch is refused until the first ends.
  auto again = start_launcher(12, nonce, 0);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, 1056);

  std::ofstream(tmp / "launcher.out.release").put('\n');
  EXPECT_TRUE(testing_support::stopped_with(standin, 1066, 5));
}

TEST(WindowsServiceGlue, StopControlEndsTheBodyWithItsCode) {
  testing_support::TempDir tmp;
  const auto out = tmp / "serve.out";
  const testing_support::MachineLock lock(testing_support::kServicesLock);
  testing_support::InstalledService standin(L"MirelotTestServe", standin_command(out, L"serve"));
  ASSERT_TRUE(standin.installed()) << GetLastError();

  const std::vector<std::string> args{"first", "second"};
  auto started = start_with_retry([&] { return start_service("MirelotTestServe", args); });
  ASSERT_TRUE(started) << started.error().text();
  EXPECT_EQ(testing_support::lines_of(out, 4), (std::vector<std::string>{"MirelotTestServe", "first", "second", "running"}));

  SERVICE_STATUS status{};
  ASSERT_TRUE(ControlService(standin.handle(), SERVICE_CONTROL_INTERROGATE, &status)) << GetLastError();
  EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  // Only stop and shutdown are accepted; pause or any other control would change this mask.
  EXPECT_EQ(status.dwControlsAccepted, static_cast<DWORD>(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN));
  ASSERT_TRUE(standin.stop()) << GetLastError();
  // A body ended by the stop control returns 0, so both codes in the stopped report are zero.
  EXPECT_TRUE(testing_support::stopped_with(standin, 0, 0));
  EXPECT_EQ(testing_support::lines_of(out, 5).back(), "stopped");
}

}  // namespace
}  // namespace platform::service
