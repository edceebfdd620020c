#include "platform/local_stream.h"

#include <string>
#include <system_error>

namespace platform::local {

namespace {

IoError asio_error(const std::error_code& ec, std::string_view what) {
  if (ec.category() == std::system_category()) return io_error_from_errno(ec.value(), what);
  return io_error(IoKind::Other, std::string(what) + ": " + ec.message());
}

}  // namespace

std::expected<Stream, IoError> adopt_stream(const asio::any_io_executor& executor, OwnedHandle handle) {
  Stream stream(executor);
  std::error_code ec;
  stream.assign(asio::local::stream_protocol(), handle.get(), ec);
  if (ec) return std::unexpected(asio_error(ec, "take over a connection"));
  handle.release();
  return stream;
}

std::expected<Acceptor, IoError> adopt_acceptor(const asio::any_io_executor& executor, OwnedHandle handle) {
  Acceptor acceptor(executor);
  std::error_code ec;
  acceptor.assign(asio::local::stream_protocol(), handle.get(), ec);
  if (ec) return std::unexpected(asio_error(ec, "take over a listening socket"));
  handle.release();
  return acceptor;
}

std::expected<void, IoError> shut_down(Stream& stream) {
  std::error_code ec;
  stream.shutdown(asio::socket_base::shutdown_both, ec);
  if (ec) return std::unexpected(asio_error(ec, "shut down a connection"));
  return {};
}

}  // namespace platform::local
