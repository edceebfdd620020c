#pragma once
// The local connection between a program of this system and its clients, as
// Asio objects: the stream one connection is read and written through, and
// the acceptor a server takes new connections from. On Linux these are Unix
// stream sockets, on Windows named pipes; callers name only `Stream` and
// `Acceptor`, which the system's own header defines, so the same code serves
// both.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <system_error>

#include "platform/handle.h"
#include "platform/io_error.h"
// Stream and Acceptor, as the system being built has them.
#include "platform/local_stream_types.h"

namespace platform::local {

/// The connected stream `handle` as a Stream on `executor`, which now owns it.
std::expected<Stream, IoError> adopt_stream(const asio::any_io_executor& executor, OwnedHandle handle);

/// Waits, without holding a thread, until the peer of `stream` has read every
/// byte written on it. An error when the peer went away with bytes unread
/// (kind unexpected end), when the stream fails, or when the wait is
/// cancelled (through the coroutine's cancellation slot).
asio::awaitable<std::expected<void, IoError>> wait_read_by_peer(Stream& stream);

/// Whether the read error `ec` of a Stream is the peer's end of the input
/// rather than a failure: the bytes read before it were all the peer sent.
/// On Linux that is the end of file; on Windows also a pipe whose other end
/// was closed or disconnected, which is how a pipe's reads end there.
bool is_peer_end(const std::error_code& ec);

/// How long an accept loop pauses after an Acceptor's accept failed with
/// `error` before it accepts again: nothing for a failure that concerns only
/// the one connection (on Linux it was aborted, or a signal came; on Windows
/// the client left before it was served), 100 ms for the rest (on Linux out
/// of descriptors, memory or buffers; on Windows the next pipe instance
/// could not be made; and anything unexpected), so that a loop never spins
/// on an error that persists.
std::chrono::milliseconds accept_error_pause(const std::error_code& error);

/// Ends both directions of `stream`: a read waiting on another thread
/// returns. The stream stays open until its owner closes it. On Linux the
/// peer sees the end at once, and every later read and write on the stream
/// ends at once too. On Windows the call cancels the reads and writes in
/// progress, from whichever thread they were started, and nothing more: the
/// peer sees the end only at the owner's close, and a read started after the
/// call is not ended by it, so a caller racing a reader repeats the call
/// until that reader has stopped.
std::expected<void, IoError> shut_down(Stream& stream);

}  // namespace platform::local
