#include "platform/win/private_folder.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <sddl.h>
#include <shellapi.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace platform::private_folder {
namespace {

// The SID of this process's user, from its token: what whoami would name.
std::string token_sid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  std::string text;
  if (GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
    char* sid = nullptr;
    if (ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid)) {
      text = sid;
      LocalFree(sid);
    }
  }
  CloseHandle(token);
  return text;
}

// What `icacls <folder> /save` writes: UTF-16 little-endian lines, the
// folder's name and then its access list.
std::string save_file(std::string_view folder, std::string_view acl) {
  std::string bytes;
  for (char c : std::string(folder) + "\r\n" + std::string(acl) + "\r\n") {
    bytes.push_back(c);
    bytes.push_back('\0');
  }
  return bytes;
}

// Tools that answer with the process token's SID and recorded access lists,
// and log the icacls runs; the grant makes the folder private.
struct RecordedTools {
  std::string sid = token_sid();
  std::string acl = acl_from_save_file(
      save_file("bridge", "D:AI(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;OICIID;0x1200a9;;;BU)"));
  std::vector<std::vector<std::string>> icacls_runs;

  Tools tools() {
    return Tools{
        [this]() -> std::expected<std::string, IoError> { return sid; },
        [this](const std::filesystem::path&) -> std::expected<std::string, IoError> { return acl; },
        [this](const std::filesystem::path&, const std::vector<std::string>& arguments) -> std::expected<void, IoError> {
          icacls_runs.push_back(arguments);
          if (arguments.size() > 1 && arguments[0] == "/inheritance:r") {
            acl = acl_from_save_file(save_file("bridge", "D:PAI(A;OICI;FA;;;" + sid + ")"));
          }
          return {};
        }};
  }
};

TEST(WindowsPrivateFolder, RepairWithTheTokenSidAndRecordedAccessLists) {
  testing_support::TempDir dir;
  RecordedTools recorded;
  ASSERT_TRUE(recorded.sid.starts_with("S-1-5-")) << recorded.sid;
  const Tools tools = recorded.tools();

  auto before = check(dir.path(), tools);
  ASSERT_TRUE(before);
  EXPECT_FALSE(before->is_private);
  EXPECT_EQ(before->description, recorded.acl);

  ASSERT_TRUE(make_private(dir.path(), tools));
  const std::vector<std::vector<std::string>> expected_runs = {
      {"/reset"},
      {"/inheritance:r", "/grant:r", "*" + recorded.sid + ":(OI)(CI)F"},
  };
  EXPECT_EQ(recorded.icacls_runs, expected_runs);

  auto after = check(dir.path(), tools);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->is_private) << after->description;
}

TEST(WindowsPrivateFolder, AFailingToolStopsTheStep) {
  testing_support::TempDir dir;
  RecordedTools recorded;
  Tools tools = recorded.tools();
  tools.user_sid = []() -> std::expected<std::string, IoError> {
    return std::unexpected(io_error(IoKind::PermissionDenied, std::string(kUnknownUser)));
  };
  auto checked = check(dir.path(), tools);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message, kUnknownUser);
  EXPECT_FALSE(make_private(dir.path(), tools));
  EXPECT_TRUE(recorded.icacls_runs.empty());  // nothing is changed for an unknown user
}

TEST(WindowsPrivateFolder, ProgramsInSystem32OfTheSystemRoot) {
  wchar_t saved[MAX_PATH] = {};
  const bool had_root = GetEnvironmentVariableW(L"SystemRoot", saved, MAX_PATH) > 0;
  ASSERT_TRUE(SetEnvironmentVariableW(L"SystemRoot", L"D:\\Win Dir"));
  EXPECT_EQ(system32_command("icacls.exe"), std::filesystem::path(L"D:\\Win Dir\\System32\\icacls.exe"));
  ASSERT_TRUE(SetEnvironmentVariableW(L"SystemRoot", nullptr));
  EXPECT_EQ(system32_command("whoami.exe"), std::filesystem::path(L"C:\\Windows\\System32\\whoami.exe"));
  SetEnvironmentVariableW(L"SystemRoot", had_root ? saved : nullptr);
}

// The system's own splitting of a command line gives back every argument.
TEST(WindowsPrivateFolder, CommandLinesSplitBackIntoTheirArguments) {
  const std::vector<std::string> arguments = {
      "C:\\Users\\Ann Lee\\bridge", "/grant:r", "*S-1-5-21-1-2-3-1001:(OI)(CI)F", "", "a\"b", "end\\", "sp ace\\",
      "q\\\"", "tab\there"};
  const std::string line = command_line("C:\\Program Files\\tool.exe", arguments);  // ASCII only
  int count = 0;
  wchar_t** split = CommandLineToArgvW(std::wstring(line.begin(), line.end()).c_str(), &count);
  ASSERT_NE(split, nullptr);
  std::vector<std::string> back;
  for (int i = 1; i < count; ++i) {
    const std::wstring_view argument(split[i]);
    back.emplace_back(argument.begin(), argument.end());
  }
  LocalFree(split);
  EXPECT_EQ(back, arguments);
}

// Two tool runs at once, a short one and one that lasts until told to end.
// Each run's capture pipe is inheritable while its child starts; a child
// that took every inheritable handle of the process would hold the other
// run's pipe, whose read would then last as long as that child. Here the
// short run's pipe is held open by hand over the long run's start, which
// makes the overlap certain rather than a matter of timing.
TEST(WindowsToolRuns, AChildHoldsNoOtherRunsPipe) {
  const std::filesystem::path standin = MIRELOT_TOOL_STANDIN;
  testing_support::TempDir dir;
  const std::filesystem::path stop = dir / "stop";

  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  ASSERT_TRUE(CreatePipe(&read_end, &write_end, &inherit, 0));
  auto long_run = std::async(std::launch::async, [&] {
    return run_tool(standin, {"--until", stop.string()}, true);
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!std::filesystem::exists(dir / "stop.started") && std::chrono::steady_clock::now() < deadline) {
    Sleep(10);
  }
  ASSERT_TRUE(std::filesystem::exists(dir / "stop.started"));
  // The short run, with the long one's child running: its own child's
  // output, and then its pipe ends as soon as its own end is closed.
  auto short_run = run_tool(standin, {"--say", "short"}, true);
  ASSERT_TRUE(short_run) << short_run.error().text();
  EXPECT_EQ(short_run->output, "short");
  CloseHandle(write_end);
  bool ended = false;
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    DWORD available = 0;
    ended = !PeekNamedPipe(read_end, nullptr, 0, nullptr, &available, nullptr) && GetLastError() == ERROR_BROKEN_PIPE;
    if (!ended) Sleep(10);
  }
  EXPECT_TRUE(ended) << "the long run's child holds the pipe";
  EXPECT_EQ(long_run.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  CloseHandle(read_end);

  std::ofstream(stop).put('x');
  auto finished = long_run.get();
  ASSERT_TRUE(finished) << finished.error().text();
  EXPECT_EQ(finished->exit_code, 0u);
  EXPECT_EQ(finished->output, "done");
}

}  // namespace
}  // namespace platform::private_folder
