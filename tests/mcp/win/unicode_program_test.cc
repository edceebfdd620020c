// The installed MCP program on Windows with a session name and a profile
// folder outside the ANSI code page: the name reaches the broker as typed,
// and the data folder under LOCALAPPDATA is found, so the standalone road
// leads to the broker. The C runtime's narrow arguments and environment would
// turn such letters into "?": the name would be refused with exit code 2 and
// the folder would not be found.
//
// Each program is started with CreateProcessW and an environment block of
// its own: Wine replaces a LOCALAPPDATA that comes from the Linux side.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "bridge/util/json.h"
#include "platform/fs.h"
#include "support/async_runtime.h"
#include "support/mcp_process.h"
#include "support/temp_dir.h"

namespace {

using bridge::async::testing::eventually;
using mcp_testing::ChildProcess;
using mcp_testing::McpProcess;
namespace json = bridge::json;

// The session name the broker registered, as the program's list_sessions
// tool reports it; none when the program gave no such answer.
std::optional<std::string> registered_name(McpProcess& program) {
  program.write(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})" "\n"
                R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n"
                R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_sessions","arguments":{}}})"
                "\n");
  if (!program.read_line()) return std::nullopt;
  auto line = program.read_line();
  if (!line) return std::nullopt;
  auto message = json::parse(*line);
  if (!message || message->find("result") == nullptr) return std::nullopt;
  const json::Value* result = message->find("result");
  if (result->find("isError")->boolean) return "(error) " + result->find("content")->items.at(0).find("text")->string;
  auto listed = json::parse(result->find("content")->items.at(0).find("text")->string);
  if (!listed || listed->find("you") == nullptr) return std::nullopt;
  return listed->find("you")->string;
}

TEST(McpUnicodeProgram, ANameAndAProfileFolderOutsideTheCodePageArriveExactly) {
  if (mcp_testing::kInstalledMcpProgram == nullptr || mcp_testing::kTestBrokerProgram == nullptr) {
    GTEST_SKIP() << "the programs are not built";
  }
  struct Case {
    std::string name;
    std::string profile;  // the folder LOCALAPPDATA names
  };
  const Case cases[] = {
      {"Пётр", "profile"},
      {"東京", "プロファイル"},
      {"plain", "Данные 資料"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " in " + c.profile);
    testing_support::TempDir dir;
    const std::filesystem::path profile = dir.path() / platform::fs::path_from_utf8(c.profile);
    const std::filesystem::path person = profile / "Mirelot";
    ChildProcess broker(mcp_testing::kTestBrokerProgram, {platform::fs::path_to_utf8(person)}, {});
    ASSERT_TRUE(broker.started()) << broker.start_failure();
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(person / "bridge" / "session.json"); }));

    McpProcess program({"--tool", "codex", "--name", c.name}, {"LOCALAPPDATA=" + platform::fs::path_to_utf8(profile)},
                       {}, mcp_testing::kInstalledMcpProgram);
    ASSERT_TRUE(program.started()) << program.start_failure();
    EXPECT_EQ(registered_name(program), c.name);
    program.close_stdin();
    EXPECT_EQ(program.wait(), 0) << program.stderr_text();

    broker.terminate();
    broker.wait();
  }
}

}  // namespace
