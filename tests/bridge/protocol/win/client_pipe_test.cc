// The client's service road on Windows pipes: a pipe whose owner is not the
// broker's account is refused before a byte is written to it, a pipe whose
// instances are all taken is tried again and then counts as not running.

#include "bridge/protocol/client.h"

#include <gtest/gtest.h>

#include <asio/use_future.hpp>
#include <asio/write.hpp>

#include <chrono>
#include <random>
#include <string>

#include "platform/endpoints.h"
#include "platform/transport.h"
#include "platform/win/walled.h"
#include "support/async_runtime.h"

namespace bridge::client {
namespace {

using async::testing::Runtime;
using namespace std::chrono_literals;

class ServicePipeTest : public ::testing::Test {
 protected:
  ServicePipeTest()
      : name("\\\\.\\pipe\\mirelot-test-" + std::to_string(std::random_device()()) + "-" +
             std::to_string(GetCurrentProcessId())) {
    roads.service_socket = name;
    roads.busy_retries = 3;
    roads.busy_pause = 20ms;
    roads.owned_by_broker = [](Socket& socket) {
      return platform::walled::made_by_account(socket, platform::endpoints::broker_account());
    };
  }

  // The pipe's first instance, owned by `owner`.
  platform::local::Acceptor serve(const std::string& owner) {
    auto first = platform::walled::create_pipe(runtime.executor(), name, "O:" + owner + "D:(A;;GA;;;WD)", true);
    EXPECT_TRUE(first) << first.error().text();
    return platform::local::Acceptor(std::move(*first), name, "O:" + owner + "D:(A;;GA;;;WD)");
  }

  std::expected<Socket, ClientFailure> open() {
    using Outcome = std::optional<std::expected<Socket, ClientFailure>>;
    auto attempt = [this]() -> asio::awaitable<Outcome> { co_return co_await transport::connect_service_pipe(roads); };
    auto opened = runtime.run(attempt());
    if (!opened || !*opened) return std::unexpected(ClientFailure::Lost);
    return std::move(**opened);
  }

  // What the server end of the pipe receives before the client's end goes:
  // the bytes, or none at all.
  static std::string received(platform::local::Stream& server) {
    std::string bytes;
    char chunk[256];
    std::error_code ec;
    while (!ec) {
      const std::size_t n = server.read_some(asio::buffer(chunk), ec);
      bytes.append(chunk, n);
    }
    return bytes;
  }

  std::string name;
  Roads roads;
  Runtime runtime;
};

TEST_F(ServicePipeTest, ThePipeOfTheBrokersAccountIsOpenedAndAnyOtherRefusedUnwritten) {
  auto me = platform::walled::process_user_sid();
  ASSERT_TRUE(me);
  struct Case {
    std::string owner;
    bool opened;
  };
  const Case cases[] = {
      {platform::endpoints::broker_account(), true},
      {*me, false},
      {"S-1-5-18", false},
  };
  for (const Case& c : cases) {
    name += "x";  // each case a pipe of its own
    roads.service_socket = name;
    auto acceptor = serve(c.owner);
    auto accepted = acceptor.async_accept(asio::use_future);
    auto opened = open();
    ASSERT_EQ(accepted.wait_for(5s), std::future_status::ready) << c.owner;
    auto server = accepted.get();
    if (c.opened) {
      ASSERT_TRUE(opened) << c.owner;
      asio::write(*opened, asio::buffer(std::string("hello")));
      opened->close();
      EXPECT_EQ(received(server), "hello");
    } else {
      ASSERT_FALSE(opened) << c.owner;
      EXPECT_EQ(opened.error(), ClientFailure::Refused);
      EXPECT_EQ(received(server), "");
    }
  }
}

TEST_F(ServicePipeTest, ABusyPipeIsTriedAgainThenCountsAsNotRunning) {
  // The only instance is taken by another client.
  auto only = platform::walled::create_pipe(runtime.executor(), name, std::nullopt, true);
  ASSERT_TRUE(only);
  auto other = platform::transport::open_pipe(name);
  ASSERT_TRUE(other);
  const auto began = std::chrono::steady_clock::now();
  auto opened = open();
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), ClientFailure::NotRunning);
  // Three pauses after the first try.
  EXPECT_GE(std::chrono::steady_clock::now() - began, 60ms);

  roads.service_socket = name + "-none";
  auto missing = open();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ClientFailure::NotRunning);
}

}  // namespace
}  // namespace bridge::client

