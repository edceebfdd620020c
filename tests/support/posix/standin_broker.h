#pragma once
// A scripted stand-in for a broker on a real Unix socket: each accepted
// connection runs the test's script, which reads the client's lines and
// writes whatever bytes the test wants back (late, wrong, split or joined
// replies). Every line it reads is recorded, so a test can check the exact
// bytes the client sent. Runs its own one-thread io_context.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "bridge/protocol/transport.h"

namespace mcp_testing {

using Socket = asio::local::stream_protocol::socket;

class StandinConnection {
 public:
  StandinConnection(Socket socket, std::function<void(std::string)> record)
      : socket_(std::move(socket)), source_(socket_), reader_(source_), record_(std::move(record)) {}

  /// The next line from the client, or none when it closed or sent garbage.
  asio::awaitable<std::optional<std::string>> line() {
    auto read = co_await bridge::transport::read_line(reader_, 64 * 1024 * 1024);
    auto* l = std::get_if<bridge::transport::LineRead::Line>(&read.outcome);
    if (l == nullptr) co_return std::nullopt;
    record_(l->bytes);
    co_return l->bytes;
  }

  /// Writes `bytes` as they are (the script adds the line feeds). Not a
  /// coroutine itself: it copies the bytes before the caller's temporaries go.
  asio::awaitable<void> send(std::string_view bytes) {
    auto shared = std::make_shared<std::string>(bytes);
    return write_all(std::move(shared));
  }

  asio::awaitable<void> pause(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }

  /// Reads until the client closes.
  asio::awaitable<void> drain() {
    for (;;) {
      auto l = co_await line();
      if (!l) co_return;
    }
  }

  void close() {
    std::error_code ignored;
    socket_.close(ignored);
  }

  /// Takes no more of the client's bytes: the client's next write fails,
  /// while the stand-in's own direction stays open.
  void stop_reading() {
    std::error_code ignored;
    socket_.shutdown(asio::socket_base::shutdown_receive, ignored);
  }

 private:
  asio::awaitable<void> write_all(std::shared_ptr<std::string> bytes) {
    co_await asio::async_write(socket_, asio::buffer(*bytes), asio::experimental::as_tuple(asio::use_awaitable));
  }

  Socket socket_;
  bridge::transport::StreamSource<Socket> source_;
  bridge::transport::LineReader reader_;
  std::function<void(std::string)> record_;
};

using Script = std::function<asio::awaitable<void>(StandinConnection&)>;

class StandinBroker {
 public:
  StandinBroker(std::filesystem::path path, Script script)
      : path_(std::move(path)),
        script_(std::move(script)),
        work_(asio::make_work_guard(io_)),
        acceptor_(io_, asio::local::stream_protocol::endpoint(path_.string())) {
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~StandinBroker() {
    work_.reset();
    io_.stop();
    thread_.join();
  }

  const std::filesystem::path& path() const { return path_; }

  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  int connections() const { return connections_; }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++connections_;
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(Socket socket) {
    StandinConnection connection(std::move(socket), [this](std::string line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::move(line));
    });
    co_await script_(connection);
  }

  std::filesystem::path path_;
  Script script_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::local::stream_protocol::acceptor acceptor_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::atomic<int> connections_{0};
};

/// A script that welcomes, registers under `name` (or the name asked for
/// when empty) and answers every later request with `pong`.
inline Script welcoming(std::string name = {}) {
  return [name](StandinConnection& c) -> asio::awaitable<void> {
    auto hello = co_await c.line();
    if (!hello) co_return;
    co_await c.send("{\"reply\":\"welcome\",\"role\":\"session\"}\n");
    auto reg = co_await c.line();
    if (!reg) co_return;
    std::string given = name;
    if (given.empty()) {
      auto start = reg->find("\"name\":\"") + 8;
      given = reg->substr(start, reg->find('"', start) - start);
    }
    co_await c.send("{\"reply\":\"registered\",\"name\":\"" + given + "\"}\n");
    for (;;) {
      auto l = co_await c.line();
      if (!l) co_return;
      co_await c.send("{\"reply\":\"pong\"}\n");
    }
  };
}

}  // namespace mcp_testing
