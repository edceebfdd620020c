#pragma once
// The line protocol spoken by every client of a broker: the role a
// connection serves and the first lines that carry it in.
//
// Writers make compact JSON: the tag member first, then every member in
// declared order. Readers take one line's bytes, read it whole as one JSON
// value, and either give the value or refuse the line as a whole; the reason
// of a refusal never leaves the reader's caller.

#include <cstdint>
#include <string>
#include <string_view>

#include "bridge/json.h"

namespace bridge::protocol {

/// What a connection may do: an AI session's connection, or the control
/// app's (which may also become the link helper).
enum class Role : std::uint8_t { Session, Control };
inline constexpr std::string_view kRoleNames[] = {"session", "control"};

std::string_view role_name(Role r);

/// Appends the member `"name":"session"` or `"name":"control"`.
void write_role(json::ObjectWriter& w, std::string_view name, Role r);
void encode(std::string& out, Role r);
/// Reads "session" or "control" (exactly), or the one-member object of that
/// name with the value null.
json::Status decode(const json::Value& v, Role& out);

/// The first line on a standalone broker's own pipe.
struct Hello {
  std::string token;
  bool operator==(const Hello&) const = default;
};

/// The first line on the service pipe.
struct WalledHello {
  Role role = Role::Session;
  bool operator==(const WalledHello&) const = default;
};

/// Reads a hello line: an object with one string member "token" (members of
/// other names skipped), or an array of one string. Fails on anything else.
json::Result<Hello> parse_hello(std::string_view line);

/// Reads a walled hello line: an object whose one member is "role", or an
/// array of one role. Fails on any other member, a missing or second "role",
/// or a role that is not exactly "session" or "control".
json::Result<WalledHello> parse_walled_hello(std::string_view line);

}  // namespace bridge::protocol
