#include "platform/local_stream.h"

#include <string>
#include <string_view>
#include <system_error>
#include <utility>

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

}  // namespace

std::expected<Stream, IoError> adopt_stream(const asio::any_io_executor& executor, OwnedHandle handle) {
  return adopt<Stream>(executor, std::move(handle), "take over a connection");
}

std::expected<Acceptor, IoError> adopt_acceptor(const asio::any_io_executor& executor, OwnedHandle handle) {
  return adopt<Acceptor>(executor, std::move(handle), "take over a listening socket");
}

std::expected<void, IoError> shut_down(Stream& stream) {
  std::error_code ec;
  stream.shutdown(asio::socket_base::shutdown_both, ec);
  if (ec) return std::unexpected(asio_error(ec, "shut down a connection"));
  return {};
}

}  // namespace platform::local
