#pragma once
// The launcher service: runs as root in the foreground and serves
// `launcher.sock` (owner root, group of the broker's account, mode 0660) in
// its own folder, `/run/mirelot-launcher` (owner root, group of the broker's
// account, mode 0750): the broker's account can reach the socket but put
// nothing beside it. Each connection carries one start of a launch: the
// broker sends one request line and gets one answer line, then the
// connection closes. A peer whose uid is not the broker's account is closed
// without an answer.
//
//   request  {"session":12,"nonce":"<32 lowercase hex>","options":"o0a1i0"}
//   answer   {"code":0}
//
// The request's three values are checked as the start arguments are; the
// answer is 0 when the launch was started (it then runs on, and its result
// code goes to the log), 1056 while a launch is already under way, 20 for a
// request that cannot be read, whose values are not valid, or whose login
// session has no record or no display, and 1 when the launch could not be
// set going.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/posix/launch.h"

namespace launcher {

/// The answer while a launch is under way.
inline constexpr std::uint32_t kAlreadyRunning = 1056;
/// The longest request line taken.
inline constexpr std::size_t kRequestLineMax = 1024;

/// The service's argument list (its name, the session id, the nonce and the
/// options) of a request line: one JSON object with exactly the members
/// "session" (an unsigned number), "nonce" and "options" (strings), each
/// once. Nothing for any other line. The values themselves are checked by
/// `parse_launch_args`.
std::optional<std::vector<std::string>> request_args(std::string_view line);

/// The answer line of a code, "\n" included.
std::string answer_line(std::uint32_t code);

/// Runs the service in the foreground until SIGTERM or SIGINT, then waits for
/// a launch under way; gives the process exit code.
int serve(const Setup& setup);

}  // namespace launcher
