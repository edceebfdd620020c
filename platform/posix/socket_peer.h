#pragma once
// The peer's uid of a connected local socket given by its descriptor, for
// the Linux layer's own blocking sockets (internal to the Linux layer).

#include <cstdint>
#include <expected>

#include "platform/io_error.h"

namespace platform::walled {

std::expected<std::uint32_t, IoError> socket_peer_uid(int fd);

}  // namespace platform::walled
