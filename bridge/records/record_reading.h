#pragma once
// Small pieces shared by the record readers: members whose value may be null
// in records that may also be given as arrays, enumerations written only as
// their names, and moving a reader's result into the `decode` hooks'
// out-parameter.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "bridge/util/json.h"

namespace bridge::records {

/// An optional member: in object form a missing member or null reads as none;
/// in the array form its position must be there, null standing for none.
template <class T>
json::Record& nullable_member(json::Record& r, std::string_view name, std::optional<T>& out) {
  if (r.array_form()) return r.req(name, out);
  return r.opt(name, out, std::optional<T>{});
}

/// The index of an enumeration read only from a JSON string that is exactly
/// one of `names` (no object form, no number).
inline json::Result<std::size_t> read_name_only(const json::Value& v, std::span<const std::string_view> names,
                                                std::string_view what) {
  if (!v.is_string()) {
    return json::fail("invalid type: " + std::string(json::describe(v)) + ", expected " + std::string(what));
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (v.string == names[i]) return i;
  }
  return json::fail("unknown variant `" + v.string + "` of " + std::string(what));
}

/// Moves a read value into `out`, or passes the error on.
template <class T>
json::Status assign(json::Result<T> read, T& out) {
  if (!read) return std::unexpected(read.error());
  out = std::move(*read);
  return {};
}

/// Checks the record's end and gives `value`, or the first error.
template <class T>
json::Result<T> finish(json::Record& r, T value) {
  if (auto done = r.finish(); !done) return std::unexpected(done.error());
  return value;
}

}  // namespace bridge::records
