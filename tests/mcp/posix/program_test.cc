// The MCP program as an AI client starts it: its command line, its ends and
// exit codes, and the relay; and the installed program's roads, which no
// variable of its environment changes.

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

#include "support/async_runtime.h"
#include "support/mcp_process.h"
#include "support/posix/standin_broker.h"
#include "support/temp_dir.h"

namespace {

using bridge::async::testing::eventually;
using mcp_testing::McpProcess;
using mcp_testing::StandinBroker;
using mcp_testing::StandinConnection;
using namespace std::chrono_literals;

class McpProgram : public testing::Test {
 protected:
  void SetUp() override {
    if (mcp_testing::kMcpProgram == nullptr) GTEST_SKIP() << "the program is not built";
    std::filesystem::create_directories(dir / "run");
  }

  /// A clean environment: nothing of the caller's leaks into the program.
  std::vector<std::string> env(std::string broker_account = "nobody") const {
    return {"PATH=/usr/bin:/bin", "HOME=" + (dir / "home").string(), "MIRELOT_RUN_DIR=" + (dir / "run").string(),
            "MIRELOT_CONFIG_DIR=" + (dir / "config").string(),
            "MIRELOT_BROKER_ACCOUNT=" + broker_account};
  }

  static std::string own_account() {
    const passwd* pw = ::getpwuid(::geteuid());
    return pw != nullptr ? pw->pw_name : "";
  }

  testing_support::TempDir dir;
};

TEST_F(McpProgram, UsageErrorsGoToStandardErrorWithExitCode2) {
  const std::string usage =
      "Usage: mirelot-mcp --tool <Codex|Cursor|Antigravity|Claude> [--name <session name>] [--data-dir <folder>]\n"
      "\n"
      "Speaks MCP over stdin and stdout, and connects to the Mirelot running on this computer.\n"
      "The session name is the name of the current folder unless given.\n";
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, "--tool is required"},
      {{"--tool", "Codex", "--name", "bad/name"}, "Not a usable session name: bad/name"},
  };
  for (const auto& [args, message] : cases) {
    McpProcess p(args, env());
    ASSERT_TRUE(p.started()) << p.start_failure();
    EXPECT_EQ(p.wait(), 2);
    EXPECT_EQ(p.stderr_text(), message + "\n\n" + usage);
    EXPECT_EQ(p.rest_of_stdout(), "");
  }
}

TEST_F(McpProgram, AnswersEveryLineUntilTheInputEndsWithoutABroker) {
  McpProcess p({"--tool", "claude", "--data-dir", (dir / "data").string()}, env());
  ASSERT_TRUE(p.started()) << p.start_failure();
  const std::string head = "{\"id\":2,\"method\":\"ping\",\"pad\":\"";
  const std::string at_cap = head + std::string(2'097'152 - head.size() - 2, ' ') + "\"}";
  ASSERT_EQ(at_cap.size(), 2'097'152u);
  ASSERT_TRUE(p.write("{\"id\":1,\"method\":\"ping\"}\r\n" + std::string(2'097'153, ' ') + "\n" + at_cap + "\n" +
                      "{\"id\":3,\"method\":\"tools/call\",\"params\":{\"name\":\"list_sessions\"}}\n" +
                      "{\"id\":4,\"method\":\"ping\"}"));
  p.close_stdin();
  EXPECT_EQ(p.read_line(), R"({"id":1,"jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(p.read_line(), R"({"error":{"code":-32600,"message":"Line too long"},"id":null,"jsonrpc":"2.0"})");
  EXPECT_EQ(p.read_line(), R"({"id":2,"jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(p.read_line(),
            R"({"id":3,"jsonrpc":"2.0","result":{"content":[{"text":"Mirelot is not running on this computer, so nothing was done. Ask the person to start it.","type":"text"}],"isError":true}})");
  EXPECT_EQ(p.read_line(), R"({"id":4,"jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(p.wait(), 0);
  EXPECT_EQ(p.rest_of_stdout(), "");
  EXPECT_EQ(p.stderr_text(), "");
}

TEST_F(McpProgram, EndsWhenItsOutputIsClosed) {
  McpProcess p({"--tool", "Codex", "--data-dir", (dir / "data").string()}, env());
  ASSERT_TRUE(p.started()) << p.start_failure();
  p.close_stdout();
  ASSERT_TRUE(p.write("{\"id\":1,\"method\":\"ping\"}\n"));
  EXPECT_EQ(p.wait(), 0);
}

TEST_F(McpProgram, RegistersUnderTheCurrentFolderName) {
  std::filesystem::create_directories(dir / "data" / "bridge");
  std::filesystem::create_directories(dir / "my project");
  StandinBroker broker(dir / "run" / "own.sock", mcp_testing::welcoming("my project"));
  std::ofstream(dir / "data" / "bridge" / "session.json")
      << "{\"endpoint\":\"" << (dir / "run" / "own.sock").string() << "\",\"token\":\"tok\"}";
  McpProcess p({"--tool", "Codex", "--data-dir", (dir / "data").string()}, env(), dir / "my project");
  ASSERT_TRUE(p.started()) << p.start_failure();
  ASSERT_TRUE(eventually([&] { return broker.lines().size() >= 2; }));
  EXPECT_EQ(broker.lines()[0], "{\"token\":\"tok\"}");
  EXPECT_EQ(broker.lines()[1], "{\"op\":\"register\",\"name\":\"my project\",\"tool\":\"Codex\"}");
  p.close_stdin();
  EXPECT_EQ(p.wait(), 0);
}

TEST_F(McpProgram, RelayWithoutABrokerEndsWith3AndWritesNothing) {
  McpProcess p({"--relay", "--tool", "Claude"}, env());
  ASSERT_TRUE(p.started()) << p.start_failure();
  EXPECT_EQ(p.wait(), 3);
  EXPECT_EQ(p.rest_of_stdout(), "");
  EXPECT_EQ(p.stderr_text(), "");
}

TEST_F(McpProgram, RelayRefusesASocketOfAnotherAccount) {
  StandinBroker broker(dir / "run" / "broker.sock", mcp_testing::welcoming());
  McpProcess p({"--relay"}, env(own_account() == "nobody" ? "root" : "nobody"));
  ASSERT_TRUE(p.started()) << p.start_failure();
  EXPECT_EQ(p.wait(), 1);
  EXPECT_TRUE(broker.lines().empty());
}

// The relay ends with 0 once the broker has ended the connection, whether the
// client ended its input before or keeps it open: an AI client may never end
// it, and the relay does not wait for it.
TEST_F(McpProgram, RelayCarriesASessionsLinesBothWays) {
  for (const bool input_ends_first : {true, false}) {
    SCOPED_TRACE(input_ends_first ? "the input ends first" : "the input stays open");
    std::filesystem::remove(dir / "run" / "broker.sock");
    std::atomic<bool> last_reply_due{false};
    StandinBroker broker(dir / "run" / "broker.sock", [&](StandinConnection& c) -> asio::awaitable<void> {
      co_await c.line();
      co_await c.send("{\"reply\":\"welcome\",\"role\":\"session\"}\n");
      co_await c.line();
      co_await c.send("{\"reply\":\"registered\",\"name\":\"r\"}\n");
      co_await c.line();
      while (!last_reply_due) co_await c.pause(10ms);
      // The last reply, then the broker ends the connection.
      co_await c.send("{\"reply\":\"pong\"}\n");
      c.close();
    });
    McpProcess p({"--relay"}, env(own_account()));
    ASSERT_TRUE(p.started()) << p.start_failure();
    ASSERT_TRUE(p.write("{\"role\":\"session\"}\n"));
    EXPECT_EQ(p.read_line(), "{\"reply\":\"welcome\",\"role\":\"session\"}");
    ASSERT_TRUE(p.write("{\"op\":\"register\",\"name\":\"r\",\"tool\":\"Claude\"}\n{\"op\":\"ping\"}\n"));
    EXPECT_EQ(p.read_line(), "{\"reply\":\"registered\",\"name\":\"r\"}");
    if (input_ends_first) p.close_stdin();
    last_reply_due = true;
    EXPECT_EQ(p.read_line(), "{\"reply\":\"pong\"}");
    EXPECT_EQ(p.wait(), 0);
    EXPECT_EQ(p.rest_of_stdout(), "");
    EXPECT_EQ(broker.lines(), (std::vector<std::string>{"{\"role\":\"session\"}",
                                                         "{\"op\":\"register\",\"name\":\"r\",\"tool\":\"Claude\"}",
                                                         "{\"op\":\"ping\"}"}));
  }
}

// A failed copy to the broker ends the relay with 1 at once, though the
// broker's direction is still open and silent and the relay's input is too:
// the relay stops reading from the broker as well.
TEST_F(McpProgram, RelayEndsWith1AtOnceWhenItsCopyToTheBrokerFails) {
  StandinBroker broker(dir / "run" / "broker.sock", [](StandinConnection& c) -> asio::awaitable<void> {
    co_await c.line();
    c.stop_reading();
    co_await c.send("{\"reply\":\"welcome\",\"role\":\"session\"}\n");
    co_await c.pause(std::chrono::hours(1));
  });
  McpProcess p({"--relay"}, env(own_account()));
  ASSERT_TRUE(p.started()) << p.start_failure();
  ASSERT_TRUE(p.write("{\"role\":\"session\"}\n"));
  EXPECT_EQ(p.read_line(), "{\"reply\":\"welcome\",\"role\":\"session\"}");
  ASSERT_TRUE(p.write("{\"op\":\"ping\"}\n"));
  EXPECT_EQ(p.wait(), 1);
}

// An AI client's settings choose the environment the program runs in, and
// could name a socket of another account there. The installed program takes
// no road from it: with the environment that leads its test entry to a
// stand-in service (just above for the relay, below for the server), it never
// connects to the stand-in.
TEST_F(McpProgram, TheInstalledRelayTakesNoSocketFromItsEnvironment) {
  StandinBroker broker(dir / "run" / "broker.sock", mcp_testing::welcoming());
  McpProcess p({"--relay"}, env(own_account()), {}, mcp_testing::kInstalledMcpProgram);
  ASSERT_TRUE(p.started()) << p.start_failure();
  EXPECT_EQ(p.wait(), 3);
  EXPECT_EQ(broker.connections(), 0);
}

TEST_F(McpProgram, TheInstalledServerTakesNoRoadFromItsEnvironment) {
  // The machine's settings belong to root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  std::filesystem::create_directories(dir / "config");
  std::ofstream(dir / "config" / "settings.json") << R"({"BrokerService":"0"})";
  std::filesystem::permissions(dir / "config" / "settings.json", std::filesystem::perms(0644));
  StandinBroker broker(dir / "run" / "broker.sock", mcp_testing::welcoming());
  const struct {
    const char* program;
    bool reaches_standin;
  } cases[] = {{mcp_testing::kMcpProgram, true}, {mcp_testing::kInstalledMcpProgram, false}};
  for (const auto& [program, reaches_standin] : cases) {
    SCOPED_TRACE(program);
    const int before = broker.connections();
    McpProcess p({"--tool", "Codex", "--name", "s", "--data-dir", (dir / "data").string()}, env(own_account()), {},
                 program);
    ASSERT_TRUE(p.started()) << p.start_failure();
    ASSERT_TRUE(p.write("{\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"list_sessions\"}}\n"));
    p.close_stdin();
    // The call is answered once the program has tried the road it chose.
    EXPECT_TRUE(p.read_line());
    EXPECT_EQ(p.wait(), 0);
    EXPECT_EQ(broker.connections() > before, reaches_standin);
  }
}

}  // namespace
