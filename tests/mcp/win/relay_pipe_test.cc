// The MCP program's relay on Windows: it opens the service pipe named to
// it, refuses a pipe whose owner is not the broker service's SID without
// writing a byte, and carries lines both ways over the right one, ending
// with 0 once the broker closed. The installed program opens no pipe named
// in its environment.

#include <gtest/gtest.h>

#include <asio/read.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>

#include <random>
#include <string>

#include "platform/endpoints.h"
#include "platform/win/walled.h"
#include "support/async_runtime.h"
#include "support/mcp_process.h"
#include "support/win/win_services.h"

namespace {

using bridge::async::testing::Runtime;
using mcp_testing::McpProcess;
using namespace std::chrono_literals;

class McpRelayPipe : public testing::Test {
 protected:
  void SetUp() override {
    if (mcp_testing::kMcpProgram == nullptr) GTEST_SKIP() << "the program is not built";
  }

  // A service pipe owned by `owner`, with a first instance waiting.
  platform::local::Acceptor serve(const std::string& owner) {
    const std::string sddl = "O:" + owner + "D:(A;;GA;;;WD)";
    auto first = platform::walled::create_pipe(runtime.executor(), name, sddl, true);
    EXPECT_TRUE(first) << first.error().text();
    return platform::local::Acceptor(std::move(*first), name, sddl);
  }

  std::unique_ptr<McpProcess> relay(const char* program = mcp_testing::kMcpProgram) {
    return std::make_unique<McpProcess>(
        std::vector<std::string>{"--relay"},
        std::vector<std::string>{"MIRELOT_BROKER_PIPE=" + name,
                                 "MIRELOT_BROKER_ACCOUNT=" + platform::endpoints::broker_account()},
        std::filesystem::path{}, program);
  }

  std::string name = "\\\\.\\pipe\\mirelot-test-" + std::to_string(std::random_device()()) + "-" +
                     std::to_string(GetCurrentProcessId());
  Runtime runtime;
};

TEST_F(McpRelayPipe, APipeOfAnotherOwnerIsRefusedWithNothingWritten) {
  auto me = platform::walled::process_user_sid();
  ASSERT_TRUE(me);
  auto acceptor = serve(*me);
  auto accepted = acceptor.async_accept(asio::use_future);
  auto program = relay();
  ASSERT_TRUE(program->started()) << program->start_failure();
  EXPECT_EQ(program->wait(), 1);
  ASSERT_EQ(accepted.wait_for(5s), std::future_status::ready);
  auto server = accepted.get();
  // The program opened the pipe, read its owner and closed it unwritten.
  char byte = 0;
  std::error_code ec;
  EXPECT_EQ(server.read_some(asio::buffer(&byte, 1), ec), 0u);
  EXPECT_TRUE(ec);
}

TEST_F(McpRelayPipe, ThePipeOfTheBrokerServiceCarriesLinesBothWays) {
  auto acceptor = serve(platform::endpoints::broker_account());
  auto accepted = acceptor.async_accept(asio::use_future);
  auto program = relay();
  ASSERT_TRUE(program->started()) << program->start_failure();
  ASSERT_EQ(accepted.wait_for(10s), std::future_status::ready);
  auto server = accepted.get();
  ASSERT_TRUE(program->write("{\"role\":\"session\"}\n"));
  std::string line(19, '\0');
  asio::read(server, asio::buffer(line));
  EXPECT_EQ(line, "{\"role\":\"session\"}\n");
  asio::write(server, asio::buffer(std::string("{\"reply\":\"welcome\",\"role\":\"session\"}\n")));
  EXPECT_EQ(program->read_line(), "{\"reply\":\"welcome\",\"role\":\"session\"}");
  // The broker's last reply without its line feed, then the broker closes:
  // the reply is passed on whole, and the relay ends with 0 though its input
  // stays open (an AI client may never end it).
  asio::write(server, asio::buffer(std::string("{\"reply\":\"pong\"}")));
  server.close();
  EXPECT_EQ(program->wait(), 0);
  EXPECT_EQ(program->rest_of_stdout(), "{\"reply\":\"pong\"}");
}

// An AI client's settings choose the program's environment: the installed
// program opens the service's own pipe, never one named there. Nothing
// serves the service's pipe while the lock is held, so the program finds
// no broker.
TEST_F(McpRelayPipe, TheInstalledProgramOpensNoPipeNamedInItsEnvironment) {
  const testing_support::MachineLock lock(testing_support::kServicesLock);
  auto acceptor = serve(platform::endpoints::broker_account());
  auto accepted = acceptor.async_accept(asio::use_future);
  auto program = relay(mcp_testing::kInstalledMcpProgram);
  ASSERT_TRUE(program->started()) << program->start_failure();
  program->close_stdin();
  EXPECT_EQ(program->wait(), 3);
  EXPECT_EQ(accepted.wait_for(1s), std::future_status::timeout);
}

}  // namespace

