#pragma once
// The MCP program: chooses its mode from the first argument, and runs either
// the MCP server (connect once, then the message loop until standard input
// ends) or the relay (raw bytes copied both ways between the standard
// streams and the broker service's socket).
//
// Exit codes: the MCP server 0 whenever it ends, 2 on a usage error; the
// relay 0 when the broker ended the connection (whether or not standard
// input has ended), 1 when the broker refused or a copy failed, 3 when the
// broker is not running.

#include <asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/protocol/client.h"
#include "platform/io_error.h"
#include "platform/registry.h"

namespace mcp {

/// The roads to a broker service listening on `service_socket` and made by
/// `broker_account`, with the machine's choice of road read from `files`.
bridge::client::Roads roads_to(platform::registry::Files files, std::filesystem::path service_socket,
                               std::string broker_account);

/// How the program finds the broker on this machine: the service road when
/// the machine's settings choose it, the service's socket in /run/mirelot
/// (the pipe "mirelot-broker" on Windows), made by the broker's account
/// ("mirelot"; the service's own SID on Windows). None of them comes from
/// the environment.
bridge::client::Roads machine_roads();

/// The exit code for the outcome of opening the broker: 0 for none, 3 for
/// not running, 1 for refused or lost.
int exit_code(std::optional<bridge::client::ClientFailure> failure);

/// Chooses the mode from `args` (the arguments after the program name), runs
/// it and gives the exit code. Must run on a strand. The MCP server gives its
/// code only once standard input has ended or standard output failed.
asio::awaitable<int> run(std::vector<std::string> args, bridge::client::Roads roads);

/// The relay: opens the service socket and copies both ways between it and
/// the process's standard streams.
asio::awaitable<int> relay(bridge::client::Roads roads);

/// The relay's own side of the copy (the process's standard streams in the
/// program).
struct RelayStreams {
  /// Waits for at least one byte and gives the count; 0 at the end of input.
  std::function<std::expected<std::size_t, platform::IoError>(std::span<char>)> read_input;
  /// Writes all of the bytes; false when that failed.
  std::function<bool(std::string_view)> write_output;
};

/// Copies both ways between `streams` and `socket`, which it owns until it
/// returns: the input to the socket on a thread of its own, the socket to the
/// output on the calling thread. 0 once the broker has ended its side with no
/// failure, whether or not the input has ended; 1 as soon as a read or write
/// fails in either direction. When it returns, the input thread no longer
/// touches the socket (it may still wait for input, and then ends without
/// passing on what it read), and the socket is gone.
int copy_both_ways(bridge::client::Socket socket, RelayStreams streams);

/// The program's body with `roads`: builds the runtime, runs `run` with
/// `args` (the arguments after the program name) on it and gives the exit
/// code.
int run_program(std::vector<std::string> args, bridge::client::Roads roads);

/// The program: `run_program` with the machine's roads and the arguments
/// as UTF-8 text (`argc` and `argv` are main's; Windows reads its own).
int main(int argc, char** argv);

}  // namespace mcp
