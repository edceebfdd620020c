#pragma once
// One io_context run by several threads, as the broker runs it, for the tests
// of the async pieces.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <vector>

namespace bridge::async::testing {

using namespace std::chrono_literals;

class Runtime {
 public:
  explicit Runtime(int threads = 4) : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Runtime() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::any_io_executor strand() { return asio::make_strand(io_); }

  /// Runs `a` on a strand of its own and waits for its result; fails the test
  /// (and gives none) when it does not finish within `limit`.
  template <class T>
  std::optional<T> run(asio::awaitable<T> a, std::chrono::milliseconds limit = 10s) {
    auto f = asio::co_spawn(strand(), std::move(a), asio::use_future);
    if (f.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "did not finish in time";
      return std::nullopt;
    }
    return f.get();
  }

  /// The same for a coroutine without a result: true when it finished.
  bool run(asio::awaitable<void> a, std::chrono::milliseconds limit = 10s) {
    auto f = asio::co_spawn(strand(), std::move(a), asio::use_future);
    if (f.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "did not finish in time";
      return false;
    }
    f.get();
    return true;
  }

  /// Starts `a` on a strand of its own; the future tells when it finished.
  std::future<void> start(asio::awaitable<void> a) {
    return asio::co_spawn(strand(), std::move(a), asio::use_future);
  }

  /// Starts `a` on a strand of its own without waiting for it.
  void spawn(asio::awaitable<void> a) { asio::co_spawn(strand(), std::move(a), asio::detached); }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

/// Waits `d` on the calling coroutine's executor.
inline asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

/// Polls `condition` until it holds or `limit` passes; true when it held.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

}  // namespace bridge::async::testing
