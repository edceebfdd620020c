#include "mcp/program.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>

#include <array>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "bridge/async/interval.h"
#include "mcp/args.h"
#include "mcp/loop.h"
#include "platform/endpoints.h"
#include "platform/environment.h"
#include "platform/local_stream.h"
#include "platform/registry.h"
#include "platform/std_streams.h"
#include "platform/thread.h"
#include "platform/walled.h"

namespace mcp {

using bridge::client::ClientFailure;
using bridge::client::Socket;

namespace {

/// Standard input as a byte source. Its reads block: it is used only on the
/// stdin reader's own thread.
class StdinSource final : public bridge::transport::ByteSource {
 public:
  asio::awaitable<std::expected<std::size_t, platform::IoError>> read_some(std::span<char> into) override {
    co_return platform::read_stdin(into);
  }
};

/// Starts the stdin reader on a thread of its own, feeding `channel`.
void start_stdin_reader(std::shared_ptr<StdinChannel> channel) {
  auto started = platform::start_thread("mirelot-stdin", [channel] {
    asio::io_context io;
    StdinSource source;
    asio::co_spawn(io, read_stdin_lines(source, *channel), [](std::exception_ptr) {});
    io.run();
  });
  // Without a reader there is no input: the loop sees the end at once.
  if (!started) channel->close();
}

/// What the two copy directions of the relay share. The reading direction
/// (the broker to the output, on the calling thread) owns the socket; the
/// input thread borrows it, and only while `down_ended` is unset.
struct RelayState {
  std::mutex mutex;
  std::condition_variable changed;
  /// The reading direction has left its loop: the socket is about to go, and
  /// the input thread touches it no more.
  bool down_ended = false;
  /// The input thread is inside a write on the socket.
  bool writing = false;
  /// A read or write of the input thread failed.
  bool failed = false;
};

/// How often a direction that ends shuts the socket down again while the
/// other one may still be inside a call on it.
constexpr std::chrono::milliseconds kShutDownRepeat{50};

}  // namespace

int copy_both_ways(Socket socket, RelayStreams streams) {
  auto state = std::make_shared<RelayState>();
  // The thread may outlive this call (it may wait for input for good): it
  // holds the state, and reaches the socket only under the state's lock
  // before `down_ended`, which is set before the socket goes.
  auto up = [&socket, state, read_input = std::move(streams.read_input)] {
    std::array<char, 8192> buffer;
    for (;;) {
      auto n = read_input(buffer);
      if (n && *n == 0) return;  // the socket stays open: the broker may still answer
      std::unique_lock lock(state->mutex);
      if (state->down_ended) return;
      if (n) {
        state->writing = true;
        lock.unlock();
        std::error_code ec;
        asio::write(socket, asio::buffer(buffer.data(), *n), ec);
        lock.lock();
        state->writing = false;
        state->changed.notify_all();
        // A write the reading direction ended on its way out is no failure.
        if (state->down_ended) return;
        if (!ec) continue;
      }
      state->failed = true;
      // Wakes the reading direction out of its read. Where a shut-down only
      // cancels the reads in progress, one that starts just after it is not
      // ended by it: the call is repeated until that direction has left its
      // loop.
      while (!state->down_ended) {
        (void)platform::local::shut_down(socket);
        state->changed.wait_for(lock, kShutDownRepeat);
      }
      return;
    }
  };
  if (!platform::start_thread("mirelot-relay", up)) return 1;

  std::array<char, 8192> buffer;
  bool failed = false;
  for (;;) {
    std::error_code ec;
    std::size_t n = socket.read_some(asio::buffer(buffer), ec);
    if (ec && platform::local::is_peer_end(ec)) break;
    if (ec || !streams.write_output(std::string_view(buffer.data(), n))) {
      failed = true;
      break;
    }
    std::lock_guard lock(state->mutex);
    if (state->failed) {
      failed = true;
      break;
    }
  }
  std::unique_lock lock(state->mutex);
  // The input thread touches the socket no more, but may be inside a write
  // that waits for the broker to read: the write is ended, and the call
  // repeated where a shut-down only cancels the calls in progress. The input
  // itself is not waited for: a client may keep it open for good.
  state->down_ended = true;
  while (state->writing) {
    (void)platform::local::shut_down(socket);
    state->changed.wait_for(lock, kShutDownRepeat);
  }
  return failed || state->failed ? 1 : 0;
}

namespace {

bool write_output(std::string_view bytes) { return platform::write_stdout(bytes).has_value(); }

asio::awaitable<int> serve_mcp(Args args, bridge::client::Roads roads) {
  bridge::client::Client client{std::move(args), bridge::protocol::Role::Session, std::move(roads), nullptr};
  // One attempt before the first line is read; a failure is retried by the
  // loop's tick or the next tool call.
  auto first = co_await bridge::client::connect(client);
  (void)first;

  auto channel = std::make_shared<StdinChannel>();
  start_stdin_reader(channel);
  bridge::async::Interval tick(co_await asio::this_coro::executor, std::chrono::seconds(5));
  Writer writer = write_output;
  int code = co_await run_loop(client, *channel, tick, std::move(writer));
  channel->drop_receiver();
  co_return code;
}

}  // namespace

bridge::client::Roads roads_to(platform::registry::Files files, std::filesystem::path service_socket,
                               std::string broker_account) {
  bridge::client::Roads roads;
  roads.service_enabled = [files = std::move(files)] { return bridge::client::broker_service_enabled(files); };
  roads.service_socket = std::move(service_socket);
  roads.owned_by_broker = [name = std::move(broker_account)](Socket& socket) {
    return platform::walled::made_by_account(socket, name);
  };
  return roads;
}

bridge::client::Roads machine_roads() {
  // Fixed, whatever the environment: an AI client's settings choose this
  // program's environment, and must not lead it to another account's socket.
  return roads_to(platform::registry::Files{}, platform::endpoints::broker(), platform::endpoints::broker_account());
}

int exit_code(std::optional<ClientFailure> failure) {
  if (!failure) return 0;
  return *failure == ClientFailure::NotRunning ? 3 : 1;
}

asio::awaitable<int> relay(bridge::client::Roads roads) {
  auto socket = co_await bridge::transport::connect_service_pipe(roads);
  if (!socket) co_return exit_code(socket.error());
  co_return copy_both_ways(std::move(*socket), RelayStreams{platform::read_stdin, write_output});
}

asio::awaitable<int> run(std::vector<std::string> args, bridge::client::Roads roads) {
  if (!args.empty() && args.front() == "--relay") {
    int code = co_await relay(std::move(roads));
    co_return code;
  }
  auto parsed = parse_args(args);
  if (!parsed) {
    platform::write_stderr(parsed.error() + "\n\n" + std::string(kUsage) + "\n");
    co_return 2;
  }
  int code = co_await serve_mcp(std::move(*parsed), std::move(roads));
  co_return code;
}

int run_program(std::vector<std::string> args, bridge::client::Roads roads) {
  platform::ignore_broken_pipe();
  std::optional<int> code;
  try {
    asio::io_context io;
    asio::co_spawn(asio::make_strand(io), run(std::move(args), std::move(roads)),
                   [&](std::exception_ptr failure, int result) {
                     code = failure ? 1 : result;
                     io.stop();
                   });
    std::thread helper([&io] { io.run(); });
    io.run();
    helper.join();
  } catch (const std::exception&) {
    if (!code) {
      platform::write_stderr("Failed building the Runtime\n");
      return 1;
    }
  }
  return code.value_or(1);
}

int main(int argc, char** argv) {
  return run_program(platform::environment::arguments(argc, argv), machine_roads());
}

}  // namespace mcp
