// The role and the two hello lines.

#include "bridge/protocol/protocol.h"

namespace bridge::protocol {

std::string_view role_name(Role r) { return kRoleNames[static_cast<std::size_t>(r)]; }

void write_role(json::ObjectWriter& w, std::string_view name, Role r) { w.field(name, r); }

void encode(std::string& out, Role r) { json::write_string(out, role_name(r)); }

json::Status decode(const json::Value& v, Role& out) {
  auto index = json::read_unit_variant(v, kRoleNames, "a role");
  if (!index) return std::unexpected(index.error());
  out = static_cast<Role>(*index);
  return {};
}

std::string write_hello(const Hello& h) {
  std::string out;
  json::ObjectWriter w(out);
  w.field("token", h.token);
  w.close();
  return out;
}

std::string write_walled_hello(const WalledHello& h) {
  std::string out;
  json::ObjectWriter w(out);
  write_role(w, "role", h.role);
  w.close();
  return out;
}

json::Result<Hello> parse_hello(std::string_view line) {
  auto v = json::parse(line);
  if (!v) return std::unexpected(v.error());
  Hello hello;
  json::Record r(*v, "a hello", json::ArrayForm::Allow);
  r.req("token", hello.token);
  if (auto done = r.finish(); !done) return std::unexpected(done.error());
  return hello;
}

json::Result<WalledHello> parse_walled_hello(std::string_view line) {
  auto v = json::parse(line);
  if (!v) return std::unexpected(v.error());
  if (v->is_object()) {
    for (const json::Member& m : v->members) {
      if (m.name != "role") return json::fail("unknown field `" + m.name + "` in a hello");
    }
  }
  WalledHello hello;
  json::Record r(*v, "a hello", json::ArrayForm::Allow);
  r.req("role", hello.role);
  if (auto done = r.finish(); !done) return std::unexpected(done.error());
  return hello;
}

}  // namespace bridge::protocol
