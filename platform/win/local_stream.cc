#include "platform/local_stream.h"

// The Windows connections are named-pipe instances, which come with the pipe
// transport; until then every call here fails with kind other.
namespace platform::local {

namespace {

IoError not_yet(std::string_view what) { return io_error(IoKind::Other, std::string(what) + ": no pipe transport yet"); }

}  // namespace

std::expected<Stream, IoError> adopt_stream(const asio::any_io_executor&, OwnedHandle) {
  return std::unexpected(not_yet("take over a connection"));
}

std::expected<Acceptor, IoError> adopt_acceptor(const asio::any_io_executor&, OwnedHandle) {
  return std::unexpected(not_yet("take over a listening pipe"));
}

std::expected<void, IoError> shut_down(Stream& stream) {
  std::error_code ec;
  stream.close(ec);
  return {};
}

}  // namespace platform::local
