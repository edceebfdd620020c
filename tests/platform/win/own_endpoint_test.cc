// A standalone broker's own pipe: named by its id, reachable while it
// listens, and gone with its acceptor. (That a second pipe of the name is
// refused rests on the first-instance flag, which Wine does not enforce.)

#include "platform/own_endpoint.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <random>
#include <string>

#include "platform/transport.h"

namespace platform::own_endpoint {
namespace {

TEST(OwnEndpoint, IsAPipeOfItsIdThatLeavesNothingBehind) {
  asio::io_context io;
  std::string id = "0123456789abcdef0123456789abcdef";
  // Another run of the tests may hold this id: the last characters vary.
  id.replace(24, 8, std::to_string(10000000 + std::random_device()() % 90000000));
  auto listening = transport::create_server(io.get_executor(), id, "unused");
  ASSERT_TRUE(listening.has_value()) << listening.error().text();
  EXPECT_EQ(listening->name, "\\\\.\\pipe\\mirelot-" + id);
  EXPECT_TRUE(transport::open_pipe(listening->name).has_value());
  std::error_code ignored;
  listening->acceptor.close(ignored);
  listening->trace.remove();
  EXPECT_FALSE(transport::open_pipe(listening->name).has_value());
}

}  // namespace
}  // namespace platform::own_endpoint
