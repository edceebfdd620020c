#pragma once
// The local connection between a program of this system and its clients, as
// Asio objects: the stream one connection is read and written through, and
// the acceptor a server takes new connections from. On Linux these are Unix
// stream sockets; callers name only the aliases below, so the same code
// serves the Windows build's connections.

#include <asio/any_io_executor.hpp>
#include <expected>

#ifdef _WIN32
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/windows/stream_handle.hpp>
#include <system_error>
#include <utility>
#else
#include <asio/local/stream_protocol.hpp>
#include <utility>
#endif

#include "platform/handle.h"
#include "platform/io_error.h"

namespace platform::local {

#ifdef _WIN32

using Stream = asio::windows::stream_handle;

/// The Windows build takes connections through pipe instances, which are
/// not made yet: this acceptor is never open, and an accept completes at
/// once with "operation not supported".
class Acceptor {
 public:
  using executor_type = asio::any_io_executor;

  explicit Acceptor(const executor_type& executor) : executor_(executor) {}

  executor_type get_executor() const { return executor_; }
  bool is_open() const { return false; }
  void close(std::error_code& ec) { ec.clear(); }

  template <class Token>
  auto async_accept(const executor_type& on, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, Stream)>(
        [](auto handler, const executor_type& stream_executor) {
          asio::post(stream_executor, [handler = std::move(handler), stream_executor]() mutable {
            std::move(handler)(make_error_code(asio::error::operation_not_supported), Stream(stream_executor));
          });
        },
        token, on);
  }
  template <class Token>
  auto async_accept(Token&& token) {
    return async_accept(executor_, std::forward<Token>(token));
  }

 private:
  executor_type executor_;
};

/// The Windows build's pipe handles give no report of the peer's reads: the
/// wait completes at once with "operation not supported".
template <class Token>
auto async_wait_writable(Stream& stream, Token&& token) {
  return asio::async_initiate<Token, void(std::error_code)>(
      [](auto handler, const asio::any_io_executor& executor) {
        const auto on = asio::get_associated_executor(handler, executor);
        asio::post(on, [handler = std::move(handler)]() mutable {
          std::move(handler)(make_error_code(asio::error::operation_not_supported));
        });
      },
      token, stream.get_executor());
}

#else

using Stream = asio::local::stream_protocol::socket;
using Acceptor = asio::local::stream_protocol::acceptor;

/// Completes when `stream` can be written to again. On a local stream socket
/// the kernel reports that each time the peer reads, and so frees bytes
/// charged to this end, or closes.
template <class Token>
auto async_wait_writable(Stream& stream, Token&& token) {
  return stream.async_wait(Stream::wait_write, std::forward<Token>(token));
}

#endif

/// The connected stream `handle` as a Stream on `executor`, which now owns it.
std::expected<Stream, IoError> adopt_stream(const asio::any_io_executor& executor, OwnedHandle handle);

/// The listening `handle` as an Acceptor on `executor`, which now owns it.
std::expected<Acceptor, IoError> adopt_acceptor(const asio::any_io_executor& executor, OwnedHandle handle);

/// Ends both directions of `stream`: a read waiting on another thread
/// returns, and the peer sees the end. The stream stays open until closed.
std::expected<void, IoError> shut_down(Stream& stream);

}  // namespace platform::local
