// What tells a caller's login session: its cgroup file and the login
// manager's records, all read from files. The input is split at NUL bytes:
// the cgroup text, the record of user 1000, then the records of sessions
// 0, 1, 2 and so on. The session found must be one whose record names the
// user, and a session scope, when it counts, must be the one found.

#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "platform/rules/walled.h"

using namespace platform::walled;

namespace {

constexpr std::uint32_t kUid = 1000;

bool names_user(const std::optional<std::string>& record) {
  return record && record_field(*record, "UID") == std::to_string(kUid);
}

// Whether a line of `cgroup` starts with the place of session scope `n` of
// the user (its number may have leading zeros).
bool has_scope(std::string_view cgroup, std::uint32_t n) {
  constexpr std::string_view kPlace = "0::/user.slice/user-1000.slice/session-";
  for (std::size_t at = cgroup.find(kPlace); at != std::string_view::npos; at = cgroup.find(kPlace, at + 1)) {
    if (at != 0 && cgroup[at - 1] != '\n') continue;
    std::string_view rest = cgroup.substr(at + kPlace.size());
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    if (ec == std::errc{} && value == n && std::string_view(end, rest.data() + rest.size()).starts_with(".scope")) {
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text_of(data, size);
  std::vector<std::string_view> parts;
  for (std::size_t at = 0;;) {
    const std::size_t nul = input.find('\0', at);
    parts.push_back(input.substr(at, nul == std::string_view::npos ? std::string_view::npos : nul - at));
    if (nul == std::string_view::npos) break;
    at = nul + 1;
  }
  const std::string_view cgroup = parts[0];
  const LoginRecordReader read = [&](RecordKind kind, std::uint32_t n) -> std::optional<std::string> {
    if (kind == RecordKind::User) {
      if (n == kUid && parts.size() > 1) return std::string(parts[1]);
      return std::nullopt;
    }
    if (parts.size() > 2 && n < parts.size() - 2) return std::string(parts[2 + n]);
    return std::nullopt;
  };

  for (std::string_view name : {"UID", "DISPLAY", "SESSIONS", "ACTIVE", "SEAT"}) {
    for (std::size_t i = 1; i < parts.size(); ++i) {
      auto value = record_field(parts[i], name);
      if (value && value->find('\n') != std::string_view::npos) fuzz::fail("a record field ran over its line", *value);
    }
  }

  const auto scope = session_scope_from_cgroup(cgroup, kUid);
  if (scope && !has_scope(cgroup, *scope)) fuzz::fail("a session scope not in the cgroup text", cgroup);
  const std::uint32_t scoped = scope_session_from(cgroup, kUid, read);
  if (scoped != 0 && (scoped != scope || !names_user(read(RecordKind::Session, scoped)))) {
    fuzz::fail("a scope counted that is not the user's", cgroup);
  }
  const std::uint32_t session = login_session_from(cgroup, kUid, read);
  if (session != 0 && !names_user(read(RecordKind::Session, session))) {
    fuzz::fail("a session found whose record does not name the user", input);
  }
  // A process in a session scope belongs to that scope or to none.
  if (scope && session != scoped) fuzz::fail("a process in a scope was given another session", input);
  return 0;
}
