#pragma once
// The table-driven reading and writing of the protocol's tagged objects,
// shared by the request, reply and event code (not part of the module's
// interface).
//
// Each variant with members names them once, in written order, in a
// specialization of `Fields<S>`; a variant without members (an empty struct)
// has none. Writing puts the tag first and then every member; reading takes
// the tag from anywhere in the object and hands the object to `json::Record`,
// which skips unknown members and refuses a member given twice, a missing
// required one and a value of the wrong type.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "bridge/util/json.h"
#include "bridge/records/record_reading.h"

namespace bridge::protocol::codec {

/// A required member.
template <class S, class T>
struct Req {
  std::string_view name;
  T S::*member;
};

/// A member that reads as `T{}` (false, 0, none) when it is absent.
template <class S, class T>
struct Opt {
  std::string_view name;
  T S::*member;
};

/// A required member read by its own reader instead of `decode`.
template <class S, class T>
struct With {
  std::string_view name;
  T S::*member;
  json::Status (*read)(const json::Value&, T&);
};

/// The member list of a variant with members; left undefined so that a
/// variant whose members were forgotten does not build.
template <class S>
struct Fields;

template <class S>
constexpr auto fields_of() {
  if constexpr (std::is_empty_v<S>) {
    return std::tuple<>{};
  } else {
    return Fields<S>::list;
  }
}

template <class S, class T>
void read_member(json::Record& r, S& s, const Req<S, T>& f) {
  r.req(f.name, s.*f.member);
}
template <class S, class T>
void read_member(json::Record& r, S& s, const Opt<S, T>& f) {
  r.opt(f.name, s.*f.member, T{});
}
template <class S, class T>
void read_member(json::Record& r, S& s, const With<S, T>& f) {
  r.req(f.name, s.*f.member, f.read);
}

/// Reads the members of `S` from an object (any other value fails).
template <class S>
json::Result<S> read_members(const json::Value& v, std::string_view what) {
  S s{};
  json::Record r(v, what);
  std::apply([&](const auto&... f) { (read_member(r, s, f), ...); }, fields_of<S>());
  return records::finish(r, std::move(s));
}

/// Appends every member of `s` to the object being written.
template <class S>
void write_members(json::ObjectWriter& w, const S& s) {
  std::apply([&](const auto&... f) { (w.field(f.name, s.*f.member), ...); }, fields_of<S>());
}

template <class Variant, class S>
json::Result<Variant> read_alternative(const json::Value& v, std::string_view what) {
  auto s = read_members<S>(v, what);
  if (!s) return std::unexpected(s.error());
  return Variant{std::in_place_type<S>, std::move(*s)};
}

template <class Variant, std::size_t... I>
json::Result<Variant> read_alternative_at(std::size_t index, const json::Value& v, std::string_view what,
                                          std::index_sequence<I...>) {
  using Reader = json::Result<Variant> (*)(const json::Value&, std::string_view);
  static constexpr Reader readers[] = {&read_alternative<Variant, std::variant_alternative_t<I, Variant>>...};
  return readers[index](v, what);
}

/// Reads an object tagged by the member `tag`, whose value names one of the
/// alternatives of `T::value` in `names` (declared order), into a `T`.
template <class T, std::size_t N>
json::Result<T> read_tagged(const json::Value& v, std::string_view tag, const std::string_view (&names)[N]) {
  using Variant = decltype(T::value);
  static_assert(N == std::variant_size_v<Variant>);
  auto name = json::read_tag(v, tag);
  if (!name) return std::unexpected(name.error());
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] != *name) continue;
    auto value = read_alternative_at<Variant>(i, v, names[i], std::make_index_sequence<N>{});
    if (!value) return std::unexpected(value.error());
    return T{std::move(*value)};
  }
  return json::fail("unknown variant `" + std::string(*name) + "` of `" + std::string(tag) + "`");
}

/// Reads one whole line holding a tagged object. Nesting stops below 128
/// levels, the line's object being the first.
template <class T, std::size_t N>
json::Result<T> read_tagged_line(std::string_view line, std::string_view tag, const std::string_view (&names)[N]) {
  auto v = json::parse(line, {.max_depth = 127});
  if (!v) return std::unexpected(v.error());
  return read_tagged<T>(*v, tag, names);
}

/// Appends the object of `value`: the tag member first, then its members.
template <class Variant, std::size_t N>
void write_tagged(std::string& out, std::string_view tag, const std::string_view (&names)[N], const Variant& value) {
  static_assert(N == std::variant_size_v<Variant>);
  json::ObjectWriter w(out);
  w.field(tag, names[value.index()]);
  std::visit([&](const auto& s) { write_members(w, s); }, value);
  w.close();
}


}  // namespace bridge::protocol::codec
