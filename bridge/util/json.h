#pragma once
// The strict JSON layer under every record, request, reply and file.
//
// Bytes are parsed into a small tree (`Value`) that keeps members in their
// order and keeps duplicate names, so that the typed readers on top decide what
// a duplicate, a null or a missing member means. Readers:
//   - take members in any order and match names exactly;
//   - skip members they do not know (the value must still be well-formed);
//   - refuse a known member given twice (unless the reader keeps the last);
//   - refuse a missing member unless it has a default, and null unless the
//     member is optional;
//   - read unit enumerations from "Name" or {"Name":null};
//   - read unsigned integers only from plain integer tokens.
// The parser refuses a leading byte-order mark, invalid UTF-8, lone
// surrogates, nesting beyond the caller's limit and anything but white space
// after the value.
//
// Writers append compact JSON to a std::string: members in the order they are
// written, absent optional values as null, and only `"`, `\` and characters
// below U+0020 escaped. A second style writes ASCII only, with \u escapes and
// object keys in byte order, for the MCP program's output.

#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bridge::json {

struct Error {
  std::string message;
  bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error{std::move(message)});
}

enum class Type : std::uint8_t { Null, Bool, Unsigned, Signed, Float, String, Array, Object };

struct Member;

/// One parsed JSON value. Numbers keep the kind of token they came from: a
/// plain non-negative integer is Unsigned, a negative integer (including -0)
/// is Signed, anything with a fraction or exponent, or out of the 64-bit
/// range, is Float.
struct Value {
  Type type = Type::Null;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double float_value = 0;
  std::string string;
  std::vector<Value> items;      // Array
  std::vector<Member> members;   // Object, in document order, duplicates kept

  static Value null();
  static Value of_bool(bool b);
  static Value of_unsigned(std::uint64_t u);
  static Value of_signed(std::int64_t i);
  static Value of_float(double f);
  static Value of_string(std::string s);
  static Value array();
  static Value object();

  bool is_null() const { return type == Type::Null; }
  bool is_object() const { return type == Type::Object; }
  bool is_array() const { return type == Type::Array; }
  bool is_string() const { return type == Type::String; }

  /// The first member of that name, or nullptr (also for a non-object).
  const Value* find(std::string_view name) const;
  /// Appends a member (objects) and returns its value.
  Value& add(std::string name, Value v);
  /// Appends an element (arrays) and returns it.
  Value& push(Value v);

  bool operator==(const Value&) const;
};

struct Member {
  std::string name;
  Value value;
  bool operator==(const Member&) const = default;
};

// Defined once Member is complete: a Value's members are destroyed with it.
inline Value Value::null() { return Value{}; }

/// A short name of a value's type for error texts ("a string", "null", ...).
std::string_view describe(const Value& v);

struct ParseOptions {
  /// The deepest nesting of arrays and objects accepted; the outermost
  /// container is level 1. One level more fails.
  int max_depth = 128;
};

/// Parses one whole document: white space (space, tab, line feed, carriage
/// return) may stand before and after the value, nothing else.
Result<Value> parse(std::string_view bytes, ParseOptions options = {});

// ---------------------------------------------------------------------------
// Reading typed values. Each `decode` fills `out` or fails; on failure `out`
// holds an unspecified value.

Status decode(const Value& v, std::string& out);
Status decode(const Value& v, bool& out);
Status decode(const Value& v, std::uint64_t& out);
Status decode(const Value& v, std::uint32_t& out);
Status decode(const Value& v, double& out);

template <class T>
Status decode(const Value& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T inner{};
  if (auto r = decode(v, inner); !r) return r;
  out = std::move(inner);
  return {};
}

template <class T>
Status decode(const Value& v, std::vector<T>& out) {
  if (!v.is_array()) return fail("invalid type: " + std::string(describe(v)) + ", expected a list");
  out.clear();
  out.reserve(v.items.size());
  for (const Value& item : v.items) {
    T element{};
    if (auto r = decode(item, element); !r) return r;
    out.push_back(std::move(element));
  }
  return {};
}

/// Reads a unit enumeration: a string equal to one of `names`, or an object
/// whose only member is one of `names` with the value null. Gives the index.
Result<std::size_t> read_unit_variant(const Value& v, std::span<const std::string_view> names,
                                      std::string_view what);

/// The tag of an internally tagged object: the member `tag` must be present
/// once and be a string.
Result<std::string_view> read_tag(const Value& v, std::string_view tag);

enum class Duplicates : std::uint8_t { Refuse, KeepLast };
enum class ArrayForm : std::uint8_t { Refuse, Allow };

/// Reads the members of one record, from an object or (where allowed) from an
/// array of the member values in declared order. Call `req`/`opt` once per
/// member in declared order, then `finish`. The first failure sticks; later
/// calls do nothing.
class Record {
 public:
  Record(const Value& v, std::string_view what, ArrayForm arrays = ArrayForm::Refuse,
         Duplicates duplicates = Duplicates::Refuse);

  /// A required member, read by `decode`.
  template <class T>
  Record& req(std::string_view name, T& out) {
    return req(name, out, [](const Value& v, T& o) { return decode(v, o); });
  }
  /// A required member, read by `reader(const Value&, T&) -> Status`.
  template <class T, class Reader>
  Record& req(std::string_view name, T& out, Reader&& reader) {
    const Value* v = next(name);
    if (!ok()) return *this;
    if (v == nullptr) return missing(name);
    if (auto r = reader(*v, out); !r) note(name, r.error());
    return *this;
  }
  /// A member that takes `fallback` when absent.
  template <class T>
  Record& opt(std::string_view name, T& out, T fallback) {
    return opt(name, out, std::move(fallback), [](const Value& v, T& o) { return decode(v, o); });
  }
  template <class T, class Reader>
  Record& opt(std::string_view name, T& out, T fallback, Reader&& reader) {
    const Value* v = next(name);
    if (!ok()) return *this;
    if (v == nullptr) {
      out = std::move(fallback);
      return *this;
    }
    if (auto r = reader(*v, out); !r) note(name, r.error());
    return *this;
  }

  /// Skips one position of the array form (a member read elsewhere, such as a tag).
  Record& skip(std::string_view name);

  bool ok() const { return !error_.has_value(); }
  bool array_form() const { return source_ != nullptr && source_->is_array(); }
  /// Checks that an array held no more elements than the members read.
  Status finish();

 private:
  const Value* next(std::string_view name);
  Record& missing(std::string_view name);
  void note(std::string_view name, const Error& e);

  const Value* source_ = nullptr;
  std::string_view what_;
  Duplicates duplicates_;
  std::size_t position_ = 0;
  std::optional<Error> error_;
};

// ---------------------------------------------------------------------------
// Writing.

/// Appends a JSON string with the compact escaping.
void write_string(std::string& out, std::string_view s);
/// Appends a JSON string with only ASCII: every character from U+0080 up as
/// \u escapes (surrogate pairs above U+FFFF), lowercase hex digits.
void write_string_ascii(std::string& out, std::string_view s);
void write_unsigned(std::string& out, std::uint64_t u);
void write_signed(std::string& out, std::int64_t i);
/// Shortest text that reads back as the same double; a value that is not
/// finite is written as null.
void write_float(std::string& out, double f);

enum class Style : std::uint8_t {
  Compact,      // members in order, UTF-8 raw
  AsciiSorted,  // keys in byte order at every depth, ASCII only
};

/// Appends a whole value.
void write_value(std::string& out, const Value& v, Style style = Style::Compact);
/// The value as a new string.
std::string to_string(const Value& v, Style style = Style::Compact);

inline void encode(std::string& out, std::string_view s) { write_string(out, s); }
inline void encode(std::string& out, const std::string& s) { write_string(out, s); }
template <class B>
  requires std::same_as<B, bool>
void encode(std::string& out, B b) {
  out.append(b ? "true" : "false");
}
inline void encode(std::string& out, std::uint64_t u) { write_unsigned(out, u); }
inline void encode(std::string& out, std::uint32_t u) { write_unsigned(out, u); }
inline void encode(std::string& out, double f) { write_float(out, f); }
inline void encode(std::string& out, const Value& v) { write_value(out, v); }

template <class T>
void encode(std::string& out, const std::optional<T>& v) {
  if (v) {
    encode(out, *v);
  } else {
    out.append("null");
  }
}

template <class T>
void encode(std::string& out, const std::vector<T>& list) {
  out.push_back('[');
  bool first = true;
  for (const T& item : list) {
    if (!first) out.push_back(',');
    first = false;
    encode(out, item);
  }
  out.push_back(']');
}

/// Writes one object: "{" on construction, members with commas between them,
/// "}" on `close`.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }

  /// Appends the separator and `"name":`; the caller then appends the value.
  std::string& key(std::string_view name) {
    if (!first_) out_.push_back(',');
    first_ = false;
    write_string(out_, name);
    out_.push_back(':');
    return out_;
  }
  /// Appends one member whose value is written by `encode`.
  template <class T>
  ObjectWriter& field(std::string_view name, const T& value) {
    encode(key(name), value);
    return *this;
  }
  ObjectWriter& field(std::string_view name, const char* value) {
    encode(key(name), std::string_view(value));
    return *this;
  }
  void close() { out_.push_back('}'); }
  std::string& out() { return out_; }

 private:
  std::string& out_;
  bool first_ = true;
};

}  // namespace bridge::json
