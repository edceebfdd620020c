#pragma once
// The loop underneath every listening socket: accept a client, hand it on,
// and pause after a failed accept as the caller's rule says.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <system_error>
#include <utility>

namespace bridge::async {

namespace detail {

inline asio::awaitable<bool> cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace detail

/// Accepts the clients of `acceptor` until it is closed or the calling task
/// is cancelled. Each client's socket is bound to the executor that
/// `next_executor()` gives before the accept (a strand of its own, say) and
/// handed to `on_client`, which starts its task; the loop keeps nothing of
/// it. After a failed accept the loop waits `pause_after(error)` (a
/// std::chrono duration; nothing when zero) before it accepts again, so that
/// an error that persists (out of descriptors) does not spin it.
template <class Acceptor, class NextExecutor, class PauseAfter, class OnClient>
asio::awaitable<void> accept_clients(Acceptor& acceptor, NextExecutor next_executor, PauseAfter pause_after,
                                     OnClient on_client) {
  for (;;) {
    asio::any_io_executor executor = next_executor();
    auto [ec, socket] =
        co_await acceptor.async_accept(executor, asio::experimental::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted || !acceptor.is_open() || co_await detail::cancelled()) co_return;
    if (ec) {
      const auto pause = pause_after(ec);
      if (pause.count() > 0) {
        asio::steady_timer timer(co_await asio::this_coro::executor, pause);
        co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        if (co_await detail::cancelled()) co_return;
      }
      continue;
    }
    on_client(std::move(socket));
  }
}

}  // namespace bridge::async
