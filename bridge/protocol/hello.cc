// The role and the two hello lines.

#include "bridge/protocol/protocol.h"
#include "bridge/util/codec.h"

namespace bridge::codec {

template <>
struct Fields<protocol::Hello> {
  static constexpr auto list = std::tuple{Req{"token", &protocol::Hello::token}};
};
template <>
struct Fields<protocol::WalledHello> {
  static constexpr auto list = std::tuple{Req{"role", &protocol::WalledHello::role}};
};

}  // namespace bridge::codec

namespace bridge::protocol {

// Looks up the name by the enum's value: Session gives "session" and Control gives "control".
std::string_view role_name(Role r) { return codec::enum_name(kRoleNames, r); }

// The value goes through the encode(Role) overload below, so the member holds the bare name.
void write_role(json::ObjectWriter& w, std::string_view name, Role r) { w.field(name, r); }

void encode(std::string& out, Role r) { json::write_string(out, role_name(r)); }

// NameOrUnit also accepts the one-member object form, so {"control":null} reads as Control.
json::Status decode(const json::Value& v, Role& out) {
  return codec::decode_enum(v, kRoleNames, "a role", out, codec::EnumForm::NameOrUnit);
}

std::string write_hello(const Hello& h) {
  std::string out;
  codec::write_record(out, h);
  return out;
}

std::string write_walled_hello(const WalledHello& h) {
  std::string out;
  codec::write_record(out, h);
  return out;
}

json::Result<Hello> parse_hello(std::string_view line) {
  auto v = json::parse(line);
  if (!v) return std::unexpected(v.error());
  // ArrayForm::Allow lets ["abc"] read like {"token":"abc"}, and members of other names are
  // skipped.
  return codec::read_members<Hello>(*v, "a hello", json::ArrayForm::Allow);
}

json::Result<WalledHello> parse_walled_hello(std::string_view line) {
  auto v = json::parse(line);
  if (!v) return std::unexpected(v.error());
  // This runs before read_members, which would otherwise skip unknown members, so
  // {"role":"session","x":1} is refused here.
  if (auto only = codec::refuse_unknown_members<WalledHello>(*v, "a hello"); !only) {
    return std::unexpected(only.error());
  }
  return codec::read_members<WalledHello>(*v, "a hello", json::ArrayForm::Allow);
}

}  // namespace bridge::protocol
