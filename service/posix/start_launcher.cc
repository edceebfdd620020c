#include "service/posix/start_launcher.h"

#include "platform/window_options.h"

#include <string>

#include "bridge/util/json.h"
#include "platform/posix/service_socket.h"

namespace host {

namespace {

constexpr std::size_t kMaxAnswer = 256;

}  // namespace

std::string window_options_text(std::uint32_t flags) { return platform::window_options_text(flags); }

std::string launch_request_line(std::uint32_t session, std::string_view nonce, std::uint32_t flags) {
  std::string line;
  bridge::json::ObjectWriter object(line);
  object.field("session", session).field("nonce", nonce).field("options", window_options_text(flags));
  object.close();
  line.push_back('\n');
  return line;
}

std::expected<void, platform::IoError> start_launcher(const LauncherSettings& settings, std::uint32_t session,
                                                      std::string_view nonce, std::uint32_t flags) {
  using platform::IoKind;
  auto answer = platform::service_socket::request_line(settings.socket, launch_request_line(session, nonce, flags),
                                                       settings.launcher_uid, settings.timeout, kMaxAnswer);
  if (!answer) return std::unexpected(answer.error());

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
  return std::unexpected(platform::IoError{code == kLaunchAlreadyRunning ? IoKind::AlreadyExists : IoKind::Other,
                                           static_cast<int>(code),
                                           "the launcher refused the start with code " + std::to_string(code)});
}

}  // namespace host
