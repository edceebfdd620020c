// The relay's copy between the client's side and the broker's socket, in one
// process: however the copy ends, it gives its code without waiting for the
// client's input (an AI client may keep that open for good), and the thread
// reading that input lets the socket be from then on. The copy used to leave
// the socket with that thread, which destroyed it after the program had
// destroyed the socket's runtime; here the runtime is gone before the client
// writes again and ends its input, and the sanitizer build tells any touch
// of the socket after that.

#include "mcp/program.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "support/async_runtime.h"

namespace {

using bridge::async::testing::eventually;
using bridge::client::Socket;
using namespace std::chrono_literals;

/// The client's side of the relay's input: either silent until the test
/// gives it bytes or ends it, or flowing (a full buffer at every read, for
/// ever).
class ClientInput {
 public:
  explicit ClientInput(bool flowing) : flowing_(flowing) {}

  std::expected<std::size_t, platform::IoError> read(std::span<char> into) {
    std::unique_lock lock(mutex_);
    if (flowing_) {
      std::ranges::fill(into, 'x');
      handed_ += into.size();
      return into.size();
    }
    changed_.wait(lock, [&] { return !pending_.empty() || ended_; });
    const std::size_t n = std::min(into.size(), pending_.size());
    std::copy_n(pending_.begin(), n, into.begin());
    pending_.erase(0, n);
    return n;
  }

  void give(std::string_view bytes) {
    std::lock_guard lock(mutex_);
    pending_ += bytes;
    changed_.notify_all();
  }

  void end() {
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

  std::size_t handed() {
    std::lock_guard lock(mutex_);
    return handed_;
  }

 private:
  const bool flowing_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string pending_;
  bool ended_ = false;
  std::size_t handed_ = 0;
};

void send(Socket& socket, std::string_view bytes) {
  std::error_code ignored;
  asio::write(socket, asio::buffer(bytes), ignored);
}

void shut(Socket& socket, asio::socket_base::shutdown_type what) {
  std::error_code ignored;
  socket.shutdown(what, ignored);
}

TEST(McpRelayCopy, EndsWithoutWaitingForTheClientsInputAndLetsTheSocketBe) {
  const struct {
    const char* name;
    bool input_flows;
    bool output_fails;
    // What the broker's end does, on a thread of its own, while the relay copies.
    std::function<void(Socket&, ClientInput&)> broker;
    int code;
    std::string output;
  } cases[] = {
      {"the broker ends its side", false, false,
       [](Socket& b, ClientInput&) {
         send(b, "reply\n");
         shut(b, asio::socket_base::shutdown_send);
       },
       0, "reply\n"},
      // The broker takes none of the input, so the relay's input thread is
      // held in a write (its socket's send buffer is the smallest) when the
      // broker's side ends: the relay ends it, and that is no failure.
      {"the broker ends its side while the relay writes to it", true, false,
       [](Socket& b, ClientInput& input) {
         (void)eventually([&] { return input.handed() > 0; });
         send(b, "reply\n");
         shut(b, asio::socket_base::shutdown_send);
       },
       0, "reply\n"},
      {"the client stops reading the output", false, true, [](Socket& b, ClientInput&) { send(b, "reply\n"); },
       1, ""},
      {"the copy to the broker fails", false, false,
       [](Socket& b, ClientInput& input) {
         shut(b, asio::socket_base::shutdown_receive);
         input.give("line\n");
       },
       1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto input = std::make_shared<ClientInput>(c.input_flows);
    const std::weak_ptr<ClientInput> input_held = input;
    std::string output;
    {
      asio::io_context io;
      Socket relay_end(io);
      Socket broker_end(io);
      asio::local::connect_pair(relay_end, broker_end);
      relay_end.set_option(asio::socket_base::send_buffer_size(1));
      std::thread broker([&] { c.broker(broker_end, *input); });
      mcp::RelayStreams streams{[input](std::span<char> into) { return input->read(into); },
                                [&output, fails = c.output_fails](std::string_view bytes) {
                                  if (!fails) output += bytes;
                                  return !fails;
                                }};
      auto copy = std::async(std::launch::async, [&] {
        return mcp::copy_both_ways(std::move(relay_end), std::move(streams));
      });
      const bool returned = copy.wait_for(20s) == std::future_status::ready;
      EXPECT_TRUE(returned) << "the relay waited for its input";
      broker.join();
      if (!returned) {
        // Lets the copy end all the same, so that the next case runs.
        input->end();
        broker_end.close();
      }
      EXPECT_EQ(copy.get(), c.code);
    }
    // The socket's runtime is gone; the client writes again and ends.
    input->give("late\n");
    input->end();
    input.reset();
    EXPECT_TRUE(eventually([&] { return input_held.expired(); })) << "the relay's input thread goes on";
    EXPECT_EQ(output, c.output);
  }
}

}  // namespace
