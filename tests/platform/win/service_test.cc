// The Windows service glue under the real service manager: a stand-in
// service is installed, started with arguments, stopped, and its stopped
// report read the moment it comes (the manager forgets the codes once the
// process is gone).
#include "platform/service.h"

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

namespace platform::service {
namespace {

TEST(WindowsServiceGlue, OutsideTheServiceManagerTheBodyNeverRuns) {
  bool ran = false;
  auto first = run_dispatcher("MirelotStandin", [&](const std::vector<std::string>&) -> std::uint32_t {
    ran = true;
    return 0;
  });
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().code, 1063);
  auto second = run_dispatcher("MirelotStandin", [&](const std::vector<std::string>&) -> std::uint32_t {
    ran = true;
    return 0;
  });
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, IoKind::AlreadyExists);
  EXPECT_FALSE(ran);
}

TEST(WindowsServiceGlue, ArgumentsDecodeEveryEntry) {
  const wchar_t broken[] = {L'a', 0xD800, L'b', 0};
  const wchar_t* argv[] = {L"MirelotLauncher", L"12", broken};
  EXPECT_EQ(service_args(argv), (std::vector<std::string>{"MirelotLauncher", "12", "a\xEF\xBF\xBD" "b"}));
}

std::filesystem::path standin_program() {
  std::wstring own(MAX_PATH, L'\0');
  own.resize(GetModuleFileNameW(nullptr, own.data(), static_cast<DWORD>(own.size())));
  return std::filesystem::path(own).parent_path() / "mirelot_service_standin.exe";
}

// The stand-in installed as `name` for the test's life.
class InstalledStandin {
 public:
  InstalledStandin(const std::wstring& name, const std::filesystem::path& out, const std::wstring& mode)
      : manager_(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS)) {
    if (manager_ == nullptr) return;
    // One left behind by an interrupted run goes first.
    if (SC_HANDLE old = OpenServiceW(manager_, name.c_str(), DELETE)) {
      DeleteService(old);
      CloseServiceHandle(old);
    }
    const std::wstring command = L"\"" + standin_program().wstring() + L"\" \"" + out.wstring() + L"\" " + mode;
    service_ = CreateServiceW(manager_, name.c_str(), name.c_str(), SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                              SERVICE_DEMAND_START, SERVICE_ERROR_IGNORE, command.c_str(), nullptr, nullptr, nullptr,
                              nullptr, nullptr);
  }
  ~InstalledStandin() {
    if (service_ != nullptr) {
      DeleteService(service_);
      CloseServiceHandle(service_);
    }
    if (manager_ != nullptr) CloseServiceHandle(manager_);
  }
  bool installed() const { return service_ != nullptr; }
  SC_HANDLE handle() const { return service_; }

  // The stopped report, polled closely from now on for up to 60 s.
  std::optional<SERVICE_STATUS_PROCESS> stopped() const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      SERVICE_STATUS_PROCESS status{};
      DWORD needed = 0;
      if (QueryServiceStatusEx(service_, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                               &needed) &&
          status.dwCurrentState == SERVICE_STOPPED) {
        return status;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return std::nullopt;
  }

 private:
  SC_HANDLE manager_ = nullptr;
  SC_HANDLE service_ = nullptr;
};

// The lines of `path` once it holds at least `count`, waiting up to 60 s.
std::vector<std::string> lines_of(const std::filesystem::path& path, std::size_t count) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::vector<std::string> lines;
  while (std::chrono::steady_clock::now() < until) {
    lines.clear();
    std::ifstream file(path, std::ios::binary);
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    if (lines.size() >= count) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return lines;
}

// The service manager can take several seconds to start a service, and now
// and then fails a start outright; a start is tried up to three times.
template <class Start>
std::expected<void, IoError> start_with_retry(Start start) {
  auto started = start();
  for (int tries = 1; tries < 3 && !started && started.error().code != 1056; ++tries) started = start();
  return started;
}

TEST(WindowsServiceGlue, LauncherStartsWithItsThreeArgumentsOnceAtATime) {
  testing_support::TempDir tmp;
  const auto out = tmp / "launcher.out";
  InstalledStandin standin(L"MirelotLauncher", out, L"hold");
  ASSERT_TRUE(standin.installed()) << GetLastError();
  const std::string nonce = "0123456789abcdef0123456789abcdef";

  auto started = start_with_retry([&] { return start_launcher(12, nonce, 0x100); });
  ASSERT_TRUE(started) << started.error().text();
  EXPECT_EQ(lines_of(out, 4), (std::vector<std::string>{"MirelotLauncher", "12", nonce, "o0a1i0"}));

  // Still start pending: a second launch is refused until the first ends.
  auto again = start_launcher(12, nonce, 0);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, 1056);

  std::ofstream(tmp / "launcher.out.release").put('\n');
  auto status = standin.stopped();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->dwWin32ExitCode, 1066u);
  EXPECT_EQ(status->dwServiceSpecificExitCode, 5u);
}

TEST(WindowsServiceGlue, StopControlEndsTheBodyWithItsCode) {
  testing_support::TempDir tmp;
  const auto out = tmp / "serve.out";
  InstalledStandin standin(L"MirelotTestServe", out, L"serve");
  ASSERT_TRUE(standin.installed()) << GetLastError();

  const std::vector<std::string> args{"first", "second"};
  auto started = start_with_retry([&] { return start_service("MirelotTestServe", args); });
  ASSERT_TRUE(started) << started.error().text();
  EXPECT_EQ(lines_of(out, 4), (std::vector<std::string>{"MirelotTestServe", "first", "second", "running"}));

  SERVICE_STATUS status{};
  ASSERT_TRUE(ControlService(standin.handle(), SERVICE_CONTROL_INTERROGATE, &status)) << GetLastError();
  EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_EQ(status.dwControlsAccepted, static_cast<DWORD>(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN));
  ASSERT_TRUE(ControlService(standin.handle(), SERVICE_CONTROL_STOP, &status)) << GetLastError();
  auto stopped = standin.stopped();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->dwWin32ExitCode, 0u);
  EXPECT_EQ(stopped->dwServiceSpecificExitCode, 0u);
  EXPECT_EQ(lines_of(out, 5).back(), "stopped");
}

}  // namespace
}  // namespace platform::service
