#pragma once
// Services for the tests of the Windows build under Wine: a program
// installed with the service manager for a test's life, its stopped report
// read the moment it comes (the manager forgets the codes once the process
// is gone), and a lock that keeps apart the tests that use the machine's
// fixed names.

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/win/system_message.h"

namespace testing_support {

// Held by every test that uses a name of which the machine has one:
//  - installs or starts a service (MirelotBroker, MirelotLauncher, or a
//    stand-in's name), or calls the dispatcher outside the service manager:
//    Wine's manager hands a starting service's control pipe to the next
//    process that asks for one, so a dispatcher called by hand meanwhile
//    would take the service's place;
//  - serves or opens the broker service's pipe \\.\pipe\mirelot-broker or
//    the approval window's \\.\pipe\mirelot-consent (the installed MCP
//    program opens the first whatever its environment says): a client of
//    one test would reach another test's server;
//  - reads or changes the access lists of WinSta0 and its desktop, which
//    are the machine's.
inline constexpr const wchar_t* kServicesLock = L"mirelot-test-services-and-winsta0";

// Gives the window object `object` the access list "everyone: all" when it
// has none. Wine makes WinSta0 and its desktop without one, where Windows
// gives them a list; an entry added to no list at all would leave only that
// entry, and shut every later test out.
inline bool give_access_list(HANDLE object) {
  PSECURITY_DESCRIPTOR current = nullptr;
  PACL dacl = nullptr;
  if (GetSecurityInfo(object, SE_WINDOW_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                      &current) != ERROR_SUCCESS) {
    return false;
  }
  const bool has_list = dacl != nullptr;
  LocalFree(current);
  if (has_list) return true;
  PSECURITY_DESCRIPTOR everyone = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;GA;;;WD)", SDDL_REVISION_1, &everyone, nullptr)) {
    return false;
  }
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL all = nullptr;
  const bool set = GetSecurityDescriptorDacl(everyone, &present, &all, &defaulted) &&
                   SetSecurityInfo(object, SE_WINDOW_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, all,
                                   nullptr) == ERROR_SUCCESS;
  LocalFree(everyone);
  return set;
}

// Makes this process's window station WinSta0 with its Default desktop, each
// with an access list, as on Windows, where they always exist for the
// person's session. Wine makes them only for some processes (and not for
// those of a service), so a test that reads or changes their access lists
// makes sure of them first; the handles stay open for the process's life.
inline bool use_interactive_desktop() {
  HWINSTA station = CreateWindowStationW(L"WinSta0", 0, WINSTA_ALL_ACCESS | STANDARD_RIGHTS_REQUIRED, nullptr);
  if (station == nullptr || !SetProcessWindowStation(station) || !give_access_list(station)) return false;
  HDESK desktop = CreateDesktopW(L"Default", nullptr, nullptr, 0, GENERIC_ALL, nullptr);
  return desktop != nullptr && give_access_list(desktop);
}

// A named mutex of the machine, held for the object's life. A lock that
// cannot be made or taken throws, which fails the test before it uses what
// the lock would have kept for it.
class MachineLock {
 public:
  explicit MachineLock(const wchar_t* name) : mutex_(CreateMutexW(nullptr, FALSE, name)) {
    if (mutex_ == nullptr) throw std::runtime_error(failure("CreateMutexW", GetLastError()));
    // An owner that ended without releasing it leaves it abandoned: it is
    // taken all the same.
    const DWORD waited = WaitForSingleObject(mutex_, INFINITE);
    if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
      const DWORD error = waited == WAIT_FAILED ? GetLastError() : waited;
      CloseHandle(mutex_);
      throw std::runtime_error(failure("WaitForSingleObject", error));
    }
  }
  ~MachineLock() {
    ReleaseMutex(mutex_);
    CloseHandle(mutex_);
  }
  MachineLock(const MachineLock&) = delete;
  MachineLock& operator=(const MachineLock&) = delete;

 private:
  static std::string failure(const char* call, DWORD error) {
    return "the machine lock could not be taken: " + call_failed(call, error);
  }

  HANDLE mutex_;
};

// The program `command` (its quoted path and arguments) installed as the
// service `name` for the object's life.
class InstalledService {
 public:
  InstalledService(const std::wstring& name, const std::wstring& command)
      : manager_(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS)) {
    if (manager_ == nullptr) return;
    // One left behind by an interrupted or failed run goes first, its
    // process too if it still runs: a service deleted while its process
    // lives stays marked for deletion, and no new one of its name can be
    // made until that process is gone.
    if (SC_HANDLE old = OpenServiceW(manager_, name.c_str(), DELETE | SERVICE_QUERY_STATUS)) {
      end_process_of(old);
      DeleteService(old);
      CloseServiceHandle(old);
    }
    // A service of that name deleted a moment ago stays until its process
    // has gone (1072 meanwhile).
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      service_ = CreateServiceW(manager_, name.c_str(), name.c_str(), SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                SERVICE_DEMAND_START, SERVICE_ERROR_IGNORE, command.c_str(), nullptr, nullptr,
                                nullptr, nullptr, nullptr);
      if (service_ != nullptr || GetLastError() != ERROR_SERVICE_MARKED_FOR_DELETE) break;
      if (std::chrono::steady_clock::now() > until) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~InstalledService() {
    if (service_ != nullptr) {
      end_process_of(service_);
      DeleteService(service_);
      CloseServiceHandle(service_);
    }
    if (manager_ != nullptr) CloseServiceHandle(manager_);
  }
  bool installed() const { return service_ != nullptr; }
  SC_HANDLE handle() const { return service_; }

  // Sends the stop control; false when the service manager refused it.
  bool stop() const {
    SERVICE_STATUS status{};
    return ControlService(service_, SERVICE_CONTROL_STOP, &status) != 0;
  }

  // The stopped report, polled closely from now on for up to `within`.
  std::optional<SERVICE_STATUS_PROCESS> stopped(std::chrono::milliseconds within = std::chrono::seconds(60)) const {
    const auto until = std::chrono::steady_clock::now() + within;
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
  // Ends the process of `service` when it has not stopped (one that failed
  // a test and hangs): the service manager waits for it otherwise.
  static void end_process_of(SC_HANDLE service) {
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                              &needed) ||
        status.dwCurrentState == SERVICE_STOPPED || status.dwProcessId == 0) {
      return;
    }
    if (HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, status.dwProcessId)) {
      TerminateProcess(process, 1);
      WaitForSingleObject(process, 10000);
      CloseHandle(process);
    }
  }

  SC_HANDLE manager_ = nullptr;
  SC_HANDLE service_ = nullptr;
};

// Whether `service` stops within `within` (60 s by default) with these exit
// codes.
inline testing::AssertionResult stopped_with(const InstalledService& service, DWORD win32_code, DWORD specific_code,
                                             std::chrono::milliseconds within = std::chrono::seconds(60)) {
  auto stopped = service.stopped(within);
  if (!stopped) return testing::AssertionFailure() << "the service did not stop";
  if (stopped->dwWin32ExitCode != win32_code || stopped->dwServiceSpecificExitCode != specific_code) {
    return testing::AssertionFailure() << "it stopped with " << stopped->dwWin32ExitCode << "/"
                                       << stopped->dwServiceSpecificExitCode << ", not " << win32_code << "/"
                                       << specific_code;
  }
  return testing::AssertionSuccess();
}

// The lines of `path` once it holds at least `count`, waiting up to 60 s.
inline std::vector<std::string> lines_of(const std::filesystem::path& path, std::size_t count) {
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

}  // namespace testing_support
