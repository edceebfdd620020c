#include "bridge/local.h"

#include <sodium.h>

namespace bridge::local {

namespace {

// Equal lengths are compared byte for byte without stopping at the first
// difference; unequal lengths are unequal without looking at the bytes (the
// tokens' length is no secret).
bool same_token(std::string_view given, std::string_view expected) {
  if (given.size() != expected.size()) return false;
  if (given.empty()) return true;
  return sodium_memcmp(given.data(), expected.data(), given.size()) == 0;
}

}  // namespace

std::optional<protocol::Role> role_for_token(std::string_view line, std::string_view session_token,
                                             std::string_view control_token) {
  auto hello = protocol::parse_hello(line);
  if (!hello) return std::nullopt;
  if (same_token(hello->token, session_token)) return protocol::Role::Session;
  if (same_token(hello->token, control_token)) return protocol::Role::Control;
  return std::nullopt;
}

}  // namespace bridge::local
