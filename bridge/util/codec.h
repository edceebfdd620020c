#pragma once
// Table-driven reading and writing of records and of objects tagged by one
// member, on top of the JSON layer. Every record, file and line format of the
// system is read and written through it, so a member's name is spelled once
// for its reader and its writer.
//
// A record names its members once, in written order, in a specialization of
// `Fields<S>`; a record without members (an empty struct) needs none, and a
// record with members whose table was forgotten does not build. Writing
// appends every member in table order (a `Sparse` one only when set);
// reading hands the value to `json::Record`, which skips unknown members and
// refuses a member given twice, a missing required one and a value of the
// wrong type. A record that allows it is also read from an array of its
// members' values in table order.
//
// A tagged object holds one of the alternatives of a variant: the tag member
// names it (written first, read from anywhere in the object), the other
// members are that alternative's. The list of names has exactly one entry per
// alternative, checked when it builds.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "bridge/util/json.h"

namespace bridge::codec {

// ---------------------------------------------------------------------------
// Member kinds

/// A required member.
template <class S, class T>
struct Req {
  std::string_view name;
  T S::*member;
};

/// A member that reads as `T{}` (false, 0, none, empty) when it is absent,
/// also from a short array.
template <class S, class T>
struct Opt {
  std::string_view name;
  T S::*member;
};

/// An optional value that is none when absent or null in an object; in the
/// array form its position must be there, null standing for none.
template <class S, class T>
struct Nullable {
  std::string_view name;
  T S::*member;
};

/// A member written only when it differs from `T{}` and read as `T{}` when
/// absent.
template <class S, class T>
struct Sparse {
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

/// A member whose reading or writing is an operation with a name of its own:
/// the table calls `write` to append the whole member (name and value) and
/// `read` to take it from the record being read, and `row` does a half left
/// out (null). The named function spells the member's name through `row`,
/// so the name is still written once, and the table keeps the member order.
template <class S, class T, template <class, class> class Kind>
struct Named {
  Kind<S, T> row;
  void (*write)(json::ObjectWriter&, const T&) = nullptr;
  void (*read)(json::Record&, T&) = nullptr;
};

/// The member list of a record; left undefined so that a record whose
/// members were forgotten does not build.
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

// ---------------------------------------------------------------------------
// Small pieces shared by the readers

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

// ---------------------------------------------------------------------------
// Enumerations

/// How an enumeration may be written on reading.
enum class EnumForm : std::uint8_t {
  NameOnly,  // a JSON string that is exactly one of the names
  NameOrUnit,  // that, or an object whose only member is a name with the value null
};

/// Reads an enumeration whose values are written as `names` (declared order).
template <class E, std::size_t N>
json::Status decode_enum(const json::Value& v, const std::string_view (&names)[N], std::string_view what, E& out,
                         EnumForm form = EnumForm::NameOnly) {
  if (form == EnumForm::NameOrUnit) {
    auto index = json::read_unit_variant(v, names, what);
    if (!index) return std::unexpected(index.error());
    out = static_cast<E>(*index);
    return {};
  }
  if (!v.is_string()) {
    return json::fail("invalid type: " + std::string(json::describe(v)) + ", expected " + std::string(what));
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (v.string != names[i]) continue;
    out = static_cast<E>(i);
    return {};
  }
  return json::fail("unknown variant `" + v.string + "` of " + std::string(what));
}

/// The name of an enumeration's value.
template <class E, std::size_t N>
std::string_view enum_name(const std::string_view (&names)[N], E e) {
  return names[static_cast<std::size_t>(e)];
}

// ---------------------------------------------------------------------------
// Records

template <class S, class T>
void read_member(json::Record& r, S& s, const Req<S, T>& f) {
  r.req(f.name, s.*f.member);
}
template <class S, class T>
void read_member(json::Record& r, S& s, const Opt<S, T>& f) {
  r.opt(f.name, s.*f.member, T{});
}
template <class S, class T>
void read_member(json::Record& r, S& s, const Nullable<S, T>& f) {
  if (r.array_form()) {
    r.req(f.name, s.*f.member);
  } else {
    r.opt(f.name, s.*f.member, T{});
  }
}
template <class S, class T>
void read_member(json::Record& r, S& s, const Sparse<S, T>& f) {
  r.opt(f.name, s.*f.member, T{});
}
template <class S, class T>
void read_member(json::Record& r, S& s, const With<S, T>& f) {
  r.req(f.name, s.*f.member, f.read);
}

template <class S, class T, template <class, class> class Kind>
void read_member(json::Record& r, S& s, const Named<S, T, Kind>& f) {
  if (f.read != nullptr) {
    f.read(r, s.*f.row.member);
  } else {
    read_member(r, s, f.row);
  }
}

template <class W, class S, class F>
void write_member(W& w, const S& s, const F& f) {
  w.field(f.name, s.*f.member);
}
template <class W, class S, class T>
void write_member(W& w, const S& s, const Sparse<S, T>& f) {
  if (s.*f.member != T{}) w.field(f.name, s.*f.member);
}
template <class W, class S, class T, template <class, class> class Kind>
void write_member(W& w, const S& s, const Named<S, T, Kind>& f) {
  if (f.write != nullptr) {
    f.write(w, s.*f.row.member);
  } else {
    write_member(w, s, f.row);
  }
}

/// The name of a table's member, whatever its kind.
template <class F>
constexpr std::string_view member_name(const F& f) {
  return f.name;
}
template <class S, class T, template <class, class> class Kind>
constexpr std::string_view member_name(const Named<S, T, Kind>& f) {
  return f.row.name;
}

/// Reads the members in `list` into `s` from the record being read.
template <class S, class List>
void read_list(json::Record& r, S& s, const List& list) {
  std::apply([&](const auto&... f) { (read_member(r, s, f), ...); }, list);
}

/// Reads a record with the member table `list` from an object (or, with
/// `arrays`, an array); `what` names it in errors.
template <class S, class List>
json::Result<S> read_record_as(const json::Value& v, std::string_view what, json::ArrayForm arrays,
                               const List& list) {
  S s{};
  json::Record r(v, what, arrays);
  read_list(r, s, list);
  return finish(r, std::move(s));
}

/// Reads the members of `S` from an object (or, with `arrays`, an array);
/// any other value fails. `what` names the record in errors.
template <class S>
json::Result<S> read_members(const json::Value& v, std::string_view what,
                             json::ArrayForm arrays = json::ArrayForm::Refuse) {
  return read_record_as<S>(v, what, arrays, fields_of<S>());
}

/// As `read_members`, into `out` (the shape of a `decode` hook).
template <class S>
json::Status decode_members(const json::Value& v, std::string_view what, S& out,
                            json::ArrayForm arrays = json::ArrayForm::Refuse) {
  return assign(read_members<S>(v, what, arrays), out);
}

/// Fails on the first member of an object that is none of `S`'s, for the
/// records that must hold nothing else. Any other value passes here.
template <class S>
json::Status refuse_unknown_members(const json::Value& v, std::string_view what) {
  if (!v.is_object()) return {};
  for (const json::Member& m : v.members) {
    bool known = false;
    std::apply([&](const auto&... f) { known = ((member_name(f) == m.name) || ...); }, fields_of<S>());
    if (!known) return json::fail("unknown field `" + m.name + "` in " + std::string(what));
  }
  return {};
}

/// Appends every member of `s` to the object being written.
template <class S>
void write_members(json::ObjectWriter& w, const S& s) {
  std::apply([&](const auto&... f) { (write_member(w, s, f), ...); }, fields_of<S>());
}

/// Appends the object of `s`: its members in table order.
template <class S>
void write_record(std::string& out, const S& s) {
  json::ObjectWriter w(out);
  write_members(w, s);
  w.close();
}

// ---------------------------------------------------------------------------
// Tagged objects

/// How a tagged object is read.
struct Tagging {
  /// The member that names the alternative.
  std::string_view tag;
  /// The object's name in errors; when empty, an unknown name is reported
  /// against the tag member and each alternative is named by its own name.
  std::string_view what = {};
  /// Allow: also an array of the tag and then the alternative's values.
  json::ArrayForm arrays = json::ArrayForm::Refuse;
};

template <class Variant, class S>
json::Result<Variant> read_alternative(json::Record& r) {
  S s{};
  read_list(r, s, fields_of<S>());
  auto read = finish(r, std::move(s));
  if (!read) return std::unexpected(read.error());
  return Variant{std::in_place_type<S>, std::move(*read)};
}

template <class Variant, std::size_t... I>
json::Result<Variant> read_alternative_at(std::size_t index, json::Record& r, std::index_sequence<I...>) {
  using Reader = json::Result<Variant> (*)(json::Record&);
  static constexpr Reader readers[] = {&read_alternative<Variant, std::variant_alternative_t<I, Variant>>...};
  return readers[index](r);
}

/// The name of the alternative held by a tagged object or array.
inline json::Result<std::string_view> read_tag_of(const json::Value& v, const Tagging& t) {
  if (t.arrays == json::ArrayForm::Allow && v.is_array()) {
    if (v.items.empty() || !v.items[0].is_string()) {
      return json::fail(std::string(t.what) + " array must start with its tag");
    }
    return std::string_view(v.items[0].string);
  }
  return json::read_tag(v, t.tag);
}

/// The position in `names` of the alternative a tagged object holds; an
/// error when the tag is missing or names none of them.
template <std::size_t N>
json::Result<std::size_t> read_tag_index(const json::Value& v, const Tagging& t,
                                         const std::string_view (&names)[N]) {
  auto name = read_tag_of(v, t);
  if (!name) return std::unexpected(name.error());
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == *name) return i;
  }
  std::string against(t.what);
  if (t.what.empty()) against.append("`").append(t.tag).append("`");
  return json::fail("unknown variant `" + std::string(*name) + "` of " + against);
}

/// Reads the members of the alternative at `index` (from `read_tag_index`)
/// of a tagged object into a `T`.
template <class T, std::size_t N>
json::Result<T> read_tagged_at(const json::Value& v, const Tagging& t, const std::string_view (&names)[N],
                               std::size_t index) {
  using Variant = decltype(T::value);
  static_assert(N == std::variant_size_v<Variant>);
  json::Record r(v, t.what.empty() ? names[index] : t.what, t.arrays);
  // In the array form the tag takes the first position.
  if (r.array_form()) r.skip(t.tag);
  auto value = read_alternative_at<Variant>(index, r, std::make_index_sequence<N>{});
  if (!value) return std::unexpected(value.error());
  return T{std::move(*value)};
}

/// Reads a tagged object whose tag names one of the alternatives of
/// `T::value` in `names` (declared order) into a `T`.
template <class T, std::size_t N>
json::Result<T> read_tagged(const json::Value& v, const Tagging& t, const std::string_view (&names)[N]) {
  auto index = read_tag_index(v, t, names);
  if (!index) return std::unexpected(index.error());
  return read_tagged_at<T>(v, t, names, *index);
}

/// Reads a tagged object that refuses the array form and is named in errors
/// by its tag member.
template <class T, std::size_t N>
json::Result<T> read_tagged(const json::Value& v, std::string_view tag, const std::string_view (&names)[N]) {
  return read_tagged<T>(v, Tagging{.tag = tag}, names);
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

}  // namespace bridge::codec
