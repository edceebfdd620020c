#pragma once
#ifndef _WIN32
#error "platform/win/transport.h is Windows-only"
#endif
// How a client's open of a named pipe is made and what its failure means,
// as plain values the tests can check without a pipe.

#include <cstdint>
#include <filesystem>

#include "platform/transport.h"

namespace platform::transport {

/// The access rights a pipe is opened with for `purpose`: for the owner
/// check FILE_READ_DATA, FILE_WRITE_DATA, FILE_READ_ATTRIBUTES, READ_CONTROL
/// and SYNCHRONIZE (0x120083); for plain reading and writing GENERIC_READ
/// and GENERIC_WRITE.
std::uint32_t pipe_access(OpenFor purpose);

/// The failure of an open of `pipe` that ended with the system error `code`:
/// busy for ERROR_PIPE_BUSY (231), denied for ERROR_ACCESS_DENIED (5) alone.
ConnectFailure pipe_open_failure(std::uint32_t code, const std::filesystem::path& pipe);

}  // namespace platform::transport
