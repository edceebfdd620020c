#pragma once
// Small pieces shared by the record readers: members whose value may be null
// in records that may also be given as arrays, and moving a reader's result
// into the `decode` hooks' out-parameter.

#include <optional>
#include <string_view>
#include <utility>

#include "bridge/json.h"

namespace bridge::records {

/// An optional member: in object form a missing member or null reads as none;
/// in the array form its position must be there, null standing for none.
template <class T>
json::Record& nullable_member(json::Record& r, std::string_view name, std::optional<T>& out) {
  if (r.array_form()) return r.req(name, out);
  return r.opt(name, out, std::optional<T>{});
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
