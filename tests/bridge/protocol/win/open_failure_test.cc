// What a client's failed open of a Windows pipe means, and the rights each
// road opens its pipe with. Only a refused access (error 5) is a refusal, and
// only on the service road: Windows files sharing and lock violations and a
// missing privilege under the same kind as a refused access, and a broker
// that answers none of them must count as not running.

#include "bridge/protocol/client.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <winternl.h>

#include <random>
#include <string>

#include "bridge/protocol/transport.h"
#include "platform/win/io_error.h"
#include "platform/win/transport.h"
#include "platform/win/walled.h"
#include "support/async_runtime.h"

namespace bridge::client {
namespace {

namespace transport = platform::transport;

TEST(WindowsPipeOpen, OnlyARefusedAccessIsARefusalAndOnlyOnTheServiceRoad) {
  struct Case {
    DWORD code;
    ClientFailure service_road;
  };
  const Case cases[] = {
      {ERROR_ACCESS_DENIED, ClientFailure::Refused},
      {ERROR_SHARING_VIOLATION, ClientFailure::NotRunning},
      {ERROR_LOCK_VIOLATION, ClientFailure::NotRunning},
      {ERROR_PRIVILEGE_NOT_HELD, ClientFailure::NotRunning},
      {ERROR_FILE_NOT_FOUND, ClientFailure::NotRunning},
      {ERROR_PIPE_BUSY, ClientFailure::NotRunning},  // still busy after the last retry
      {ERROR_BAD_PIPE, ClientFailure::NotRunning},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const transport::ConnectFailure failure = transport::pipe_open_failure(c.code, "\\\\.\\pipe\\mirelot-broker");
    EXPECT_EQ(failure.busy, c.code == ERROR_PIPE_BUSY);
    EXPECT_EQ(failure.error.code, static_cast<int>(c.code));
    EXPECT_EQ(open_failure(failure, true), c.service_road);
    EXPECT_EQ(open_failure(failure, false), ClientFailure::NotRunning);
  }
}

// The rights the system granted on an open handle.
ACCESS_MASK granted_access(HANDLE handle) {
  using QueryObject = NTSTATUS(NTAPI*)(HANDLE, OBJECT_INFORMATION_CLASS, PVOID, ULONG, PULONG);
  auto query = reinterpret_cast<QueryObject>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryObject")));
  PUBLIC_OBJECT_BASIC_INFORMATION info{};
  if (query == nullptr || query(handle, ObjectBasicInformation, &info, sizeof info, nullptr) != 0) return 0;
  return info.GrantedAccess;
}

// The service road asks for the data, attribute and owner rights it uses; a
// standalone broker's pipe is opened for reading and writing.
TEST(WindowsPipeOpen, EachRoadOpensItsPipeWithItsOwnRights) {
  async::testing::Runtime runtime;
  const std::string name =
      "\\\\.\\pipe\\mirelot-rights-" + std::to_string(std::random_device()()) + "-" + std::to_string(GetCurrentProcessId());
  struct Case {
    transport::OpenFor purpose;
    ACCESS_MASK rights;
  };
  const Case cases[] = {
      {transport::OpenFor::OwnerCheck, 0x120083},
      {transport::OpenFor::ReadWrite, FILE_GENERIC_READ | FILE_GENERIC_WRITE},
  };
  for (const Case& c : cases) {
    auto server = platform::walled::create_pipe(runtime.executor(), name, std::nullopt, false);
    ASSERT_TRUE(server) << server.error().text();
    auto opened = transport::open_pipe(name, c.purpose);
    ASSERT_TRUE(opened) << opened.error().error.text();
    EXPECT_EQ(granted_access(opened->get()), c.rights) << std::hex << granted_access(opened->get());
  }
}

// A read error from the runtime carries the system's own message for its
// Windows code, as every other system error does.
TEST(WindowsPipeOpen, ARuntimeReadErrorHasTheSystemsMessage) {
  for (DWORD code : {ERROR_BROKEN_PIPE, ERROR_PIPE_NOT_CONNECTED, ERROR_NETNAME_DELETED, ERROR_ACCESS_DENIED}) {
    SCOPED_TRACE(code);
    const platform::IoError error =
        bridge::transport::io_error_from_asio(std::error_code(static_cast<int>(code), std::system_category()));
    EXPECT_EQ(error, platform::io_error_from_win32(code, "read"));
  }
}

}  // namespace
}  // namespace bridge::client
