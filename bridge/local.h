#pragma once
// The server side of a broker's pipes: which role a standalone broker's
// client gets from its first line.

#include <optional>
#include <string_view>

#include "bridge/protocol.h"

namespace bridge::local {

/// The role of a connection whose hello line is `line`: session when its
/// token equals `session_token`, control when it equals `control_token`,
/// nothing when the line is no hello or the token matches neither. Tokens are
/// compared in constant time: the time taken does not depend on where the
/// first differing byte stands.
std::optional<protocol::Role> role_for_token(std::string_view line, std::string_view session_token,
                                             std::string_view control_token);

}  // namespace bridge::local
