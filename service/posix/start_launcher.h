#pragma once
// Starting the approval window through the launcher.
//
// The launcher (`mirelot_launcher`, running as root) serves the local socket
// `launcher.sock` in its own folder, /run/mirelot-launcher, which only root
// can write (both owner root, group of the broker's account; the socket mode
// 0660, the folder 0750). One start is one connection: the broker sends one
// request line, the launcher answers with one line and closes. Each line is
// one compact JSON object followed by "\n":
//
//   request  {"session":12,"nonce":"0123456789abcdef0123456789abcdef","options":"o0a1i0"}
//   answer   {"code":0}
//
// Request members, all required, in this order (a reader refuses unknown
// members, a member given twice, and a line over 1024 bytes):
//   session  the person's login session, a decimal number without sign or
//            leading zeros;
//   nonce    the launch's single-use nonce: 32 lowercase hexadecimal
//            characters, fresh for each launch. It travels only on this
//            socket, never on a command line, which every local user can read;
//   options  the window options "o{}a{}i{}": bytes 0, 1 and 2 of the packed
//            window flags in decimal (so "o0a0i0" to "o1a1i1").
// The launcher checks the values as it checks its start arguments.
//
// Answer member `code`, an unsigned 32-bit number: 0 when the launcher took
// the start (the launch then runs on; its outcome shows only in the window's
// own connection to the consent socket); 1056 when a launch is already under
// way, so the broker tries again later; any other number is the launcher's
// reason for refusing the start. The answer line is at most 256 bytes and
// must come within 5 seconds of the connection.
//
// Before it sends the nonce the broker checks that the socket's listening
// peer is the launcher's account (root).

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/io_error.h"
#include "service/host_state.h"

namespace host {

/// Where the launcher listens and how long the broker waits for it.
struct LauncherSettings {
  /// `launcher.sock` in the launcher's folder.
  std::filesystem::path socket;
  /// The account the launcher runs as.
  std::uint32_t launcher_uid = 0;
  /// How long the whole exchange may take.
  std::chrono::milliseconds timeout{5000};
};

/// The window options text "o{}a{}i{}" of bytes 0, 1 and 2 of `flags`.
std::string window_options_text(std::uint32_t flags);

/// The request line for a launch, "\n" included.
std::string launch_request_line(std::uint32_t session, std::string_view nonce, std::uint32_t flags);

/// What a code the launcher answered with means, for the broker's line.
std::string launcher_code_meaning(std::uint32_t code);

/// Asks the launcher to start the approval window for the person `uid` (in
/// decimal) in their login `session`, with `nonce` and the packed window
/// `flags`. Success means only that the launcher took the start. Errors: the
/// socket cannot be reached or is served by another account; no whole
/// answer within the timeout (kind timed out); an answer that cannot be read
/// (kind invalid data); a code that is not 0, carried as the error's `code`
/// (kind already exists for kLaunchAlreadyRunning, other for the rest). A
/// refusal's message reads "the launcher refused the start with code N: "
/// and the code's meaning, or, for session 0 (a person in no login session,
/// which the launcher refuses), "uid N has no login session".
std::expected<void, platform::IoError> start_launcher(const LauncherSettings& settings, std::string_view uid,
                                                      std::uint32_t session, std::string_view nonce,
                                                      std::uint32_t flags);

}  // namespace host
