#pragma once
// The MCP program: chooses its mode from the first argument, and runs either
// the MCP server (connect once, then the message loop until standard input
// ends) or the relay (raw bytes copied both ways between the standard
// streams and the broker service's socket).
//
// Exit codes: the MCP server 0 whenever it ends, 2 on a usage error; the
// relay 0 when both directions ended, 1 when the broker refused or a copy
// failed, 3 when the broker is not running.

#include <asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

#include "bridge/protocol/client.h"

namespace mcp {

/// How the program finds the broker on this machine: the service road when
/// the machine's settings choose it, the service socket in the run folder
/// (`MIRELOT_RUN_DIR`, else /run/mirelot), owned by the broker's account
/// (`MIRELOT_BROKER_ACCOUNT`, else "mirelot").
bridge::client::Roads machine_roads();

/// The exit code for the outcome of opening the broker: 0 for none, 3 for
/// not running, 1 for refused or lost.
int exit_code(std::optional<bridge::client::ClientFailure> failure);

/// Chooses the mode from `args` (the arguments after the program name), runs
/// it and gives the exit code. Must run on a strand. The MCP server gives its
/// code only once standard input has ended or standard output failed.
asio::awaitable<int> run(std::vector<std::string> args, bridge::client::Roads roads);

/// The relay: opens the service socket and copies both ways.
asio::awaitable<int> relay(bridge::client::Roads roads);

/// The program's body: builds the runtime, runs `run` on it and gives the
/// exit code.
int main(int argc, char** argv);

}  // namespace mcp
