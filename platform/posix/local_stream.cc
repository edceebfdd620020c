#include "platform/local_stream.h"

#include <sys/epoll.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/posix/unix_socket.h"
#include "owned_fd.h"

namespace platform::local {

namespace {

IoError asio_error(const std::error_code& ec, std::string_view what) {
  if (ec.category() == std::system_category()) return io_error_from_errno(ec.value(), what);
  return io_error(IoKind::Other, std::string(what) + ": " + ec.message());
}

// `handle` as a socket object of type T; the handle is closed when that fails.
template <class T>
std::expected<T, IoError> adopt(const asio::any_io_executor& executor, OwnedHandle handle, std::string_view what) {
  T object(executor);
  std::error_code ec;
  object.assign(asio::local::stream_protocol(), handle.get(), ec);
  if (ec) return std::unexpected(asio_error(ec, what));
  handle.release();
  return object;
}

using Outcome = std::expected<void, IoError>;

// The outcome of a wait for the peer's read when it is known now: read, lost
// or failed; nothing while bytes are unread.
std::optional<Outcome> settled(Stream& stream) {
  auto state = unix_socket::output_state(stream);
  if (!state) return std::unexpected(std::move(state.error()));
  switch (*state) {
    case unix_socket::Output::Read:
      return Outcome{};
    case unix_socket::Output::Lost:
      return std::unexpected(io_error(IoKind::UnexpectedEof, "the client went away with a reply unread"));
    case unix_socket::Output::Unread:
      break;
  }
  return std::nullopt;
}

// Takes what is ready in the epoll set `set` without waiting.
void drain(int set) {
  epoll_event events[4];
  while (::epoll_wait(set, events, 4, 0) > 0) {
  }
}

// An epoll set of its own that holds `stream` edge-triggered for room to
// write, with the report its joining gave drained, on `executor`; nothing
// when the set cannot be made (out of descriptors, say).
std::optional<asio::posix::stream_descriptor> watch_room(Stream& stream, const asio::any_io_executor& executor) {
  OwnedFd owned(::epoll_create1(EPOLL_CLOEXEC));
  if (!owned.valid()) return std::nullopt;
  epoll_event room{};
  room.events = EPOLLOUT | EPOLLET;
  if (::epoll_ctl(owned.get(), EPOLL_CTL_ADD, stream.native_handle(), &room) != 0) return std::nullopt;
  drain(owned.get());
  asio::posix::stream_descriptor set(executor);
  std::error_code ec;
  set.assign(owned.get(), ec);
  if (ec) return std::nullopt;
  owned.release();
  return set;
}

}  // namespace

asio::awaitable<Outcome> wait_read_by_peer(Stream& stream) {
  // Looked at first where the caller runs: a peer that has read everything
  // already costs two system calls and no wait.
  if (auto now = settled(stream)) co_return std::move(*now);

  // A socket gives no wait that ends when its peer reads: it counts as
  // writable while the bytes are still unread. But each buffer the peer
  // takes wakes the writer's waiters, with room to write. So the socket goes
  // into an epoll set of this wait's own, edge-triggered for room: every such
  // wake makes the set readable (until drained), whenever it comes, and the
  // runtime waits on the set. The socket counts as writable when it joins
  // the set, so that first report is drained at once.
  //
  // A backstop looks again after pauses that double from 1 ms to 10 ms: the
  // kernel wakes the writer a moment before it stops counting the buffer
  // just taken, so a look right after a wake can still see it unread with no
  // wake to follow; and on a runtime of several threads another thread can
  // take the set's report before this wait is queued. Without a set (none
  // could be made) the backstop alone looks.
  const auto executor = co_await asio::this_coro::executor;
  std::optional<asio::posix::stream_descriptor> set = watch_room(stream, executor);
  constexpr std::chrono::milliseconds kLongestPause{10};
  std::chrono::milliseconds pause{1};
  asio::steady_timer backstop(executor);
  for (;;) {
    if (auto now = settled(stream)) co_return std::move(*now);
    // A cancellation that came while this coroutine was not waiting (a
    // look's wake was on its way) ends it here, as one that comes during a
    // wait does, instead of as an exception at the next wait.
    const asio::cancellation_state cancelled = co_await asio::this_coro::cancellation_state;
    if (cancelled.cancelled() != asio::cancellation_type::none) {
      co_return std::unexpected(
          asio_error(asio::error::operation_aborted, "wait for the client to read"));
    }
    backstop.expires_after(pause);
    bool woken = false;
    if (set) {
      auto [order, watched, timed] =
          co_await asio::experimental::make_parallel_group(
              set->async_wait(asio::posix::descriptor_base::wait_read, asio::experimental::deferred),
              backstop.async_wait(asio::experimental::deferred))
              .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      // Both end aborted only when the wait itself was cancelled: the task
      // is ending.
      if (watched == asio::error::operation_aborted && timed == asio::error::operation_aborted) {
        co_return std::unexpected(asio_error(watched, "wait for the client to read"));
      }
      if (order[0] == 0 && watched) co_return std::unexpected(asio_error(watched, "wait for the client to read"));
      woken = order[0] == 0;
    } else {
      auto [timed] = co_await backstop.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      if (timed) co_return std::unexpected(asio_error(timed, "wait for the client to read"));
    }
    if (woken) {
      drain(set->native_handle());
    } else {
      pause = std::min(pause * 2, kLongestPause);
    }
  }
}

bool is_peer_end(const std::error_code& ec) { return ec == asio::error::eof; }

std::chrono::milliseconds accept_error_pause(const std::error_code& error) {
  switch (error.value()) {
    case ECONNABORTED:
    case EINTR:
    case EAGAIN:
    case EPROTO:
    case EPERM:
      return std::chrono::milliseconds(0);
    default:
      return std::chrono::milliseconds(100);
  }
}

std::expected<Stream, IoError> adopt_stream(const asio::any_io_executor& executor, OwnedHandle handle) {
  return adopt<Stream>(executor, std::move(handle), "take over a connection");
}

std::expected<void, IoError> shut_down(Stream& stream) {
  std::error_code ec;
  stream.shutdown(asio::socket_base::shutdown_both, ec);
  if (ec) return std::unexpected(asio_error(ec, "shut down a connection"));
  return {};
}

}  // namespace platform::local

namespace platform::unix_socket {

std::expected<local::Acceptor, IoError> adopt_acceptor(const asio::any_io_executor& executor, OwnedHandle handle) {
  return local::adopt<local::Acceptor>(executor, std::move(handle), "take over a listening socket");
}

}  // namespace platform::unix_socket
