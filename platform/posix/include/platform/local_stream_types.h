#pragma once
// The local connection's Asio objects on Linux: Unix stream sockets.

#include <asio/local/stream_protocol.hpp>

namespace platform::local {

using Stream = asio::local::stream_protocol::socket;
using Acceptor = asio::local::stream_protocol::acceptor;

}  // namespace platform::local
