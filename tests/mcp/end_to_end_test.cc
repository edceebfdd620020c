// Two AI sessions, each its own MCP program, against a real broker on its
// own socket in a temporary folder: they register, list each other, send
// and read messages, and see the exact texts. (Nobody approves here, so the
// messages wait for the person.)

#include <gtest/gtest.h>

#include <regex>

#include "bridge/util/json.h"
#include "support/async_runtime.h"
#include "support/mcp_process.h"
#include "mcp/tools.h"
#include "support/temp_dir.h"

namespace {

using bridge::async::testing::eventually;
using mcp_testing::ChildProcess;
using mcp_testing::McpProcess;
namespace json = bridge::json;

class McpEndToEnd : public testing::Test {
 protected:
  void SetUp() override {
    if (mcp_testing::kMcpProgram == nullptr || mcp_testing::kTestBrokerProgram == nullptr) {
      GTEST_SKIP() << "the programs are not built";
    }
    broker.emplace(mcp_testing::kTestBrokerProgram, std::vector<std::string>{person.string()}, env());
    ASSERT_TRUE(broker->started()) << broker->start_failure();
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(person / "bridge" / "session.json"); }));
  }

  void TearDown() override {
    if (broker) {
      broker->terminate();
      broker->wait();
    }
  }

  // No machine policy or settings: the program takes the standalone road.
  std::vector<std::string> env() const {
    return {"PATH=/usr/bin:/bin", "HOME=" + (dir / "home").string(), "MIRELOT_CONFIG_DIR=" + (dir / "config").string()};
  }

  std::unique_ptr<McpProcess> session(const std::string& name, const std::string& tool) {
    auto p = std::make_unique<McpProcess>(
        std::vector<std::string>{"--tool", tool, "--name", name, "--data-dir", person.string()}, env());
    EXPECT_TRUE(p->started()) << p->start_failure();
    p->write(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})" "\n"
             R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n");
    auto init = p->read_line();
    EXPECT_TRUE(init && init->starts_with(R"({"id":0,"jsonrpc":"2.0","result":{"capabilities")"));
    return p;
  }

  /// Calls a tool and gives the text of its result and its error flag.
  std::pair<std::string, bool> call(McpProcess& p, const std::string& tool, const std::string& arguments = "{}") {
    const std::string id = std::to_string(++next_id_);
    p.write(R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"tools/call","params":{"name":")" + tool +
            R"(","arguments":)" + arguments + "}}\n");
    auto line = p.read_line();
    if (!line) return {"(no answer)", true};
    auto message = json::parse(*line);
    if (!message || message->find("id") == nullptr || message->find("id")->unsigned_value != std::stoul(id)) {
      return {"(unexpected answer) " + *line, true};
    }
    const json::Value* result = message->find("result");
    return {result->find("content")->items.at(0).find("text")->string, result->find("isError")->boolean};
  }

  static std::string message_id(const std::string& text) {
    std::smatch m;
    return std::regex_search(text, m, std::regex("message ([0-9a-f]{32})")) ? m[1].str() : "";
  }

  testing_support::TempDir dir;
  std::filesystem::path person = dir / "person";
  std::optional<ChildProcess> broker;
  int next_id_ = 0;
};

TEST_F(McpEndToEnd, TwoSessionsListEachOtherAndExchangeMessages) {
  auto alpha = session("alpha", "Claude");
  auto beta = session("beta", "codex");

  // Each sees the other, online, and itself as "you".
  auto [listed, listed_error] = call(*alpha, "list_sessions");
  ASSERT_FALSE(listed_error) << listed;
  auto list = json::parse(listed);
  ASSERT_TRUE(list) << listed;
  EXPECT_EQ(list->find("you")->string, "alpha");
  std::vector<std::string> names;
  for (const json::Value& s : list->find("sessions")->items) {
    names.push_back(s.find("name")->string);
    EXPECT_TRUE(s.find("online")->boolean);
    EXPECT_TRUE(s.find("here")->boolean);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_TRUE(listed.starts_with("{\n  \"computers\": ["));

  // A new session does not take automatic delivery: the message waits for
  // the person, and beta learns only that one waits.
  auto [sent, sent_error] = call(*alpha, "send_message", R"({"to":"beta","text":"Hello, beta \u00e9"})");
  EXPECT_FALSE(sent_error);
  const std::string id = message_id(sent);
  ASSERT_FALSE(id.empty()) << sent;
  EXPECT_EQ(sent, mcp::sent_text(id, "beta", bridge::protocol::SentState{bridge::protocol::SentState::Waiting{false}}));
  const std::string one_waits = "No new messages.\n\nWaiting for the person's approval, which you cannot read or approve: 1.";
  EXPECT_EQ(call(*beta, "read_inbox"), std::make_pair(one_waits, false));
  EXPECT_EQ(call(*alpha, "read_inbox"), std::make_pair(std::string("No new messages."), false));

  // The answer the other way waits the same.
  auto [answer, answer_error] = call(*beta, "send_message", R"({"to":"alpha","text":"Got it"})");
  EXPECT_FALSE(answer_error);
  EXPECT_EQ(answer, mcp::sent_text(message_id(answer), "alpha",
                                   bridge::protocol::SentState{bridge::protocol::SentState::Waiting{false}}));
  EXPECT_EQ(call(*alpha, "read_inbox"), std::make_pair(one_waits, false));

  // The broker's refusals come back as sentences.
  EXPECT_EQ(call(*alpha, "send_message", R"({"to":"nobody here","text":"x"})"),
            std::make_pair(std::string("Not sent: no session has that name."), true));
  EXPECT_EQ(call(*alpha, "send_message", R"({"to":"beta","text":""})"),
            std::make_pair(std::string("Not sent: the message is empty."), true));

  alpha->close_stdin();
  beta->close_stdin();
  EXPECT_EQ(alpha->wait(), 0);
  EXPECT_EQ(beta->wait(), 0);
}

TEST_F(McpEndToEnd, AToolCallAfterTheBrokerStoppedSaysItIsNotRunning) {
  auto alpha = session("alpha", "Claude");
  EXPECT_FALSE(call(*alpha, "list_sessions").second);
  broker->terminate();
  EXPECT_EQ(broker->wait(), 0);
  broker.reset();
  EXPECT_EQ(call(*alpha, "read_inbox"),
            std::make_pair(std::string(bridge::client::failure_text(bridge::client::ClientFailure::NotRunning)), true));
}

}  // namespace
