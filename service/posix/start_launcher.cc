/*
 * Asks the root launcher, over its local socket, to start the approval window for one login
 * session. launch_request_line builds the single JSON request line. start_launcher sends that line
 * through service_socket::request_line, with the launcher's uid, the timeout and the answer cap,
 * and reads back the one-member answer. Every code but 0 becomes an IoError, and
 * launcher_code_meaning supplies the wording for refusals.
 */
#include "service/posix/start_launcher.h"

#include "platform/window_options.h"

#include <string>

#include "bridge/util/json.h"
#include "platform/posix/service_socket.h"

namespace host {

namespace {

// The longest answer line accepted, which is the protocol's 256-byte limit.
constexpr std::size_t kMaxAnswer = 256;

// The launcher's answers other than 0 and 1056.
constexpr std::uint32_t kLauncherRefused = 20;
constexpr std::uint32_t kLauncherNotStarted = 1;

}  // namespace

std::string window_options_text(std::uint32_t flags) { return platform::window_options_text(flags); }

std::string launch_request_line(std::uint32_t session, std::string_view nonce, std::uint32_t flags) {
  std::string line;
  bridge::json::ObjectWriter object(line);
  // Members must go in the launcher's required order: session, nonce, options. For session 12 and
  // flags with only byte 1 set to 1, this gives {"session":12,"nonce":"…","options":"o0a1i0"}
  // before the newline.
  object.field("session", session).field("nonce", nonce).field("options", window_options_text(flags));
  object.close();
  line.push_back('\n');
  return line;
}

std::string launcher_code_meaning(std::uint32_t code) {
  switch (code) {
    case kLauncherRefused:
      return "the launcher refused the request (no record or no display for the session, or a malformed request; "
             "its own line says which)";
    case kLauncherNotStarted:
      return "the launcher could not set the launch going (its own line says why)";
    default:
      return "a code the launcher does not give";
  }
}

std::expected<void, platform::IoError> start_launcher(const LauncherSettings& settings, std::string_view uid,
                                                      std::uint32_t session, std::string_view nonce,
                                                      std::uint32_t flags) {
  using platform::IoKind;
  auto answer = platform::service_socket::request_line(settings.socket, launch_request_line(session, nonce, flags),
                                                       settings.launcher_uid, settings.timeout, kMaxAnswer);
  if (!answer) return std::unexpected(answer.error());

  // A failed parse, a missing code or a failing finish() all leave readable false, so each becomes
  // the same invalid-data error.
  std::uint32_t code = 0;
  auto value = bridge::json::parse(*answer);
  bool readable = value.has_value();
  if (readable) {
    bridge::json::Record record(*value, "launcher answer");
    record.req("code", code);
    readable = record.finish().has_value();
  }
  if (!readable) return std::unexpected(platform::io_error(IoKind::InvalidData, "the launcher's answer cannot be read"));
  if (code == 0) return {};
  // Only this code gets kind AlreadyExists, so a busy launcher can be told apart from a refusal;
  // the raw code stays in the error either way.
  if (code == kLaunchAlreadyRunning) {
    return std::unexpected(
        platform::IoError{IoKind::AlreadyExists, static_cast<int>(code), "the launcher is busy with another launch"});
  }
  // A person the broker found in no login session is asked for with session
  // 0, which the launcher always refuses: that, not the refusal, is the news.
  std::string why = session == 0 && code == kLauncherRefused
                        ? "uid " + std::string(uid) + " has no login session"
                        : "the launcher refused the start with code " + std::to_string(code) + ": " +
                              launcher_code_meaning(code);
  return std::unexpected(platform::IoError{IoKind::Other, static_cast<int>(code), std::move(why)});
}

}  // namespace host
