#include "bridge/records/saved.h"

#include "bridge/util/codec.h"

namespace bridge::codec {

using records::Saved;

// Every member may be missing (empty); a member that is present must hold its
// type: null is no list.
template <>
struct Fields<Saved> {
  static constexpr auto list = std::tuple{Opt{"sessions", &Saved::sessions}, Opt{"computers", &Saved::computers},
                                          Opt{"guard", &Saved::guard}, Opt{"notices", &Saved::notices}};
};

}  // namespace bridge::codec

namespace bridge::records {

json::Result<Saved> decode_saved(const json::Value& v) {
  return codec::read_members<Saved>(v, "Saved", json::ArrayForm::Allow);
}

json::Result<Saved> parse_saved(std::string_view bytes) {
  auto v = json::parse(bytes);
  if (!v) return std::unexpected(v.error());
  return decode_saved(*v);
}

void encode_saved(const Saved& s, std::string& out) { codec::write_record(out, s); }

json::Status decode(const json::Value& v, Saved& out) { return codec::assign(decode_saved(v), out); }

}  // namespace bridge::records
