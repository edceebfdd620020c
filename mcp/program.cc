#include "mcp/program.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>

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

/// The state the two copy directions of the relay share.
struct RelayState {
  std::mutex mutex;
  std::condition_variable changed;
  bool up_ended = false;
  bool down_ended = false;
  bool failed = false;
};

/// How often a failed direction ends the socket's reads again until the
/// other direction has stopped reading.
constexpr std::chrono::milliseconds kShutDownRepeat{50};

/// Copies both ways between the standard streams and `socket`: standard
/// input to the socket on a thread of its own, the socket to standard output
/// on the calling thread. 0 once both ended; 1 as soon as a read or write
/// fails in either direction.
int copy_both_ways(Socket socket) {
  auto shared_socket = std::make_shared<Socket>(std::move(socket));
  auto state = std::make_shared<RelayState>();
  auto up = [shared_socket, state] {
    std::array<char, 8192> buffer;
    bool failed = false;
    for (;;) {
      auto n = platform::read_stdin(buffer);
      if (!n) {
        failed = true;
        break;
      }
      if (*n == 0) break;  // the socket stays open: the broker may still answer
      std::error_code ec;
      asio::write(*shared_socket, asio::buffer(buffer.data(), *n), ec);
      if (ec) {
        failed = true;
        break;
      }
    }
    std::unique_lock lock(state->mutex);
    state->up_ended = true;
    if (failed) {
      state->failed = true;
      // Wakes the other direction out of its read. Where a shut-down only
      // cancels the reads in progress, one that starts just after it is not
      // ended by it: the call is repeated until that direction has left its
      // loop.
      while (!state->down_ended) {
        (void)platform::local::shut_down(*shared_socket);
        state->changed.wait_for(lock, kShutDownRepeat);
      }
    }
    state->changed.notify_all();
  };
  if (!platform::start_thread("mirelot-relay", up)) return 1;

  std::array<char, 8192> buffer;
  bool failed = false;
  for (;;) {
    std::error_code ec;
    std::size_t n = shared_socket->read_some(asio::buffer(buffer), ec);
    if (ec && platform::local::is_peer_end(ec)) break;
    if (ec || !platform::write_stdout(std::string_view(buffer.data(), n))) {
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
  // This direction reads no more: the other one stops ending its reads.
  state->down_ended = true;
  state->changed.notify_all();
  if (failed) return 1;
  state->changed.wait(lock, [&] { return state->up_ended; });
  return state->failed ? 1 : 0;
}

bool write_line(std::string_view line) { return platform::write_stdout(line).has_value(); }

asio::awaitable<int> serve_mcp(Args args, bridge::client::Roads roads) {
  bridge::client::Client client{std::move(args), bridge::protocol::Role::Session, std::move(roads), nullptr};
  // One attempt before the first line is read; a failure is retried by the
  // loop's tick or the next tool call.
  auto first = co_await bridge::client::connect(client);
  (void)first;

  auto channel = std::make_shared<StdinChannel>();
  start_stdin_reader(channel);
  bridge::async::Interval tick(co_await asio::this_coro::executor, std::chrono::seconds(5));
  Writer writer = write_line;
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
  co_return copy_both_ways(std::move(*socket));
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
