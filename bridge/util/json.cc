#include "bridge/util/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "platform/unicode.h"

namespace bridge::json {

// ---------------------------------------------------------------------------
// Value

Value Value::of_bool(bool b) {
  Value v;
  v.type = Type::Bool;
  v.boolean = b;
  return v;
}

Value Value::of_unsigned(std::uint64_t u) {
  Value v;
  v.type = Type::Unsigned;
  v.unsigned_value = u;
  return v;
}

Value Value::of_signed(std::int64_t i) {
  Value v;
  v.type = Type::Signed;
  v.signed_value = i;
  return v;
}

Value Value::of_float(double f) {
  Value v;
  v.type = Type::Float;
  v.float_value = f;
  return v;
}

Value Value::of_string(std::string s) {
  Value v;
  v.type = Type::String;
  v.string = std::move(s);
  return v;
}

Value Value::array() {
  Value v;
  v.type = Type::Array;
  return v;
}

Value Value::object() {
  Value v;
  v.type = Type::Object;
  return v;
}

const Value* Value::find(std::string_view name) const {
  for (const Member& m : members) {
    if (m.name == name) return &m.value;
  }
  return nullptr;
}

Value& Value::add(std::string name, Value v) {
  members.push_back(Member{std::move(name), std::move(v)});
  return members.back().value;
}

Value& Value::push(Value v) {
  items.push_back(std::move(v));
  return items.back();
}

bool Value::operator==(const Value& o) const {
  if (type != o.type) return false;
  switch (type) {
    case Type::Null:
      return true;
    case Type::Bool:
      return boolean == o.boolean;
    case Type::Unsigned:
      return unsigned_value == o.unsigned_value;
    case Type::Signed:
      return signed_value == o.signed_value;
    case Type::Float:
      return float_value == o.float_value;
    case Type::String:
      return string == o.string;
    case Type::Array:
      return items == o.items;
    case Type::Object:
      return members == o.members;
  }
  return false;
}

std::string_view describe(const Value& v) {
  switch (v.type) {
    case Type::Null:
      return "null";
    case Type::Bool:
      return "a boolean";
    case Type::Unsigned:
    case Type::Signed:
      return "an integer";
    case Type::Float:
      return "a number with a fraction or exponent";
    case Type::String:
      return "a string";
    case Type::Array:
      return "a list";
    case Type::Object:
      return "an object";
  }
  return "a value";
}

// ---------------------------------------------------------------------------
// Parsing: nlohmann's lexer and parser drive this handler, which builds the
// tree. Containers under construction sit on a stack; a finished one moves
// into its parent.

namespace {

class TreeBuilder {
 public:
  using json = nlohmann::json;

  explicit TreeBuilder(int max_depth) : max_depth_(max_depth) {}

  bool null() { return put(Value::null()); }
  bool boolean(bool b) { return put(Value::of_bool(b)); }
  bool number_integer(json::number_integer_t i) { return put(Value::of_signed(i)); }
  bool number_unsigned(json::number_unsigned_t u) { return put(Value::of_unsigned(u)); }
  bool number_float(json::number_float_t f, const json::string_t&) { return put(Value::of_float(f)); }
  bool string(json::string_t& s) { return put(Value::of_string(std::move(s))); }
  bool binary(json::binary_t&) { return fail_with("binary values are not JSON"); }

  bool start_object(std::size_t) { return open(Value::object()); }
  bool key(json::string_t& k) {
    keys_.back() = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Value::array()); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    if (!error_) error_ = e.what();
    return false;
  }

  std::optional<std::string>& error() { return error_; }
  std::optional<Value>& root() { return root_; }

 private:
  bool fail_with(std::string message) {
    if (!error_) error_ = std::move(message);
    return false;
  }

  bool open(Value container) {
    if (static_cast<int>(stack_.size()) + 1 > max_depth_) {
      return fail_with("nesting deeper than " + std::to_string(max_depth_) + " levels");
    }
    stack_.push_back(std::move(container));
    keys_.emplace_back();
    return true;
  }

  bool close() {
    Value done = std::move(stack_.back());
    stack_.pop_back();
    keys_.pop_back();
    return put(std::move(done));
  }

  bool put(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Value& parent = stack_.back();
    if (parent.type == Type::Object) {
      parent.add(std::move(keys_.back()), std::move(v));
    } else {
      parent.push(std::move(v));
    }
    return true;
  }

  int max_depth_;
  std::vector<Value> stack_;
  std::vector<std::string> keys_;
  std::optional<Value> root_;
  std::optional<std::string> error_;
};

}  // namespace

Result<Value> parse(std::string_view bytes, ParseOptions options) {
  // The library skips a byte-order mark silently; a document must not have one.
  if (bytes.starts_with("\xEF\xBB\xBF")) return fail("a byte-order mark before the value");
  // The library's lexer takes a NUL byte for the end of the input, which
  // would let anything after it through unread. A NUL has no place in a
  // document: outside a string it is not white space, inside one it must be
  // escaped.
  if (bytes.find('\0') != std::string_view::npos) return fail("a NUL byte in the document");
  TreeBuilder builder(options.max_depth);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(bytes.begin(), bytes.end(), &builder, nlohmann::json::input_format_t::json,
                                   /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  if (!ok || !builder.root()) {
    return fail(builder.error().value_or("not a JSON document"));
  }
  return std::move(*builder.root());
}

// ---------------------------------------------------------------------------
// Typed readers

namespace {

std::unexpected<Error> wrong_type(const Value& v, std::string_view expected) {
  return fail("invalid type: " + std::string(describe(v)) + ", expected " + std::string(expected));
}

}  // namespace

Status decode(const Value& v, std::string& out) {
  if (v.type != Type::String) return wrong_type(v, "a string");
  out = v.string;
  return {};
}

Status decode(const Value& v, bool& out) {
  if (v.type != Type::Bool) return wrong_type(v, "a boolean");
  out = v.boolean;
  return {};
}

Status decode(const Value& v, std::uint64_t& out) {
  if (v.type != Type::Unsigned) return wrong_type(v, "an unsigned integer");
  out = v.unsigned_value;
  return {};
}

Status decode(const Value& v, std::uint32_t& out) {
  if (v.type != Type::Unsigned) return wrong_type(v, "an unsigned integer");
  if (v.unsigned_value > UINT32_MAX) return fail("invalid value: " + std::to_string(v.unsigned_value) + ", expected u32");
  out = static_cast<std::uint32_t>(v.unsigned_value);
  return {};
}

Status decode(const Value& v, double& out) {
  switch (v.type) {
    case Type::Unsigned:
      out = static_cast<double>(v.unsigned_value);
      return {};
    case Type::Signed:
      out = static_cast<double>(v.signed_value);
      return {};
    case Type::Float:
      out = v.float_value;
      return {};
    default:
      return wrong_type(v, "a number");
  }
}

Result<std::size_t> read_unit_variant(const Value& v, std::span<const std::string_view> names,
                                      std::string_view what) {
  auto index_of = [&](std::string_view name) -> Result<std::size_t> {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return i;
    }
    return fail("unknown variant `" + std::string(name) + "` of " + std::string(what));
  };
  if (v.type == Type::String) return index_of(v.string);
  if (v.type == Type::Object) {
    if (v.members.size() != 1 || !v.members[0].value.is_null()) {
      return fail("invalid " + std::string(what) + ": expected one member with the value null");
    }
    return index_of(v.members[0].name);
  }
  return wrong_type(v, what);
}

Result<std::string_view> read_tag(const Value& v, std::string_view tag) {
  if (!v.is_object()) return wrong_type(v, "an object");
  const Value* found = nullptr;
  for (const Member& m : v.members) {
    if (m.name != tag) continue;
    if (found != nullptr) return fail("duplicate field `" + std::string(tag) + "`");
    found = &m.value;
  }
  if (found == nullptr) return fail("missing field `" + std::string(tag) + "`");
  if (!found->is_string()) return wrong_type(*found, "a string");
  return std::string_view(found->string);
}

Record::Record(const Value& v, std::string_view what, ArrayForm arrays, Duplicates duplicates)
    : what_(what), duplicates_(duplicates) {
  if (v.is_object() || (v.is_array() && arrays == ArrayForm::Allow)) {
    source_ = &v;
  } else {
    error_ = Error{"invalid type: " + std::string(describe(v)) + ", expected " + std::string(what)};
  }
}

const Value* Record::next(std::string_view name) {
  if (!ok()) return nullptr;
  std::size_t position = position_++;
  if (source_->is_array()) {
    return position < source_->items.size() ? &source_->items[position] : nullptr;
  }
  const Value* found = nullptr;
  for (const Member& m : source_->members) {
    if (m.name != name) continue;
    if (found != nullptr && duplicates_ == Duplicates::Refuse) {
      error_ = Error{"duplicate field `" + std::string(name) + "`"};
      return nullptr;
    }
    found = &m.value;
  }
  return found;
}

Record& Record::missing(std::string_view name) {
  error_ = Error{"missing field `" + std::string(name) + "`"};
  return *this;
}

void Record::note(std::string_view name, const Error& e) {
  error_ = Error{std::string(name) + ": " + e.message};
}

Record& Record::skip(std::string_view name) {
  next(name);
  return *this;
}

Status Record::finish() {
  if (error_) return std::unexpected(*error_);
  if (source_->is_array() && source_->items.size() > position_) {
    return fail("invalid length " + std::to_string(source_->items.size()) + ", expected " +
                std::to_string(position_) + " elements in " + std::string(what_));
  }
  return {};
}

// ---------------------------------------------------------------------------
// Writers

namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned unit) {
  out.append("\\u");
  out.push_back(kHex[(unit >> 12) & 0xF]);
  out.push_back(kHex[(unit >> 8) & 0xF]);
  out.push_back(kHex[(unit >> 4) & 0xF]);
  out.push_back(kHex[unit & 0xF]);
}

// Escapes one byte below U+0020, the quotation mark or the backslash; returns
// false for any other byte.
bool append_short_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out.append("\\\"");
      return true;
    case '\\':
      out.append("\\\\");
      return true;
    case '\b':
      out.append("\\b");
      return true;
    case '\t':
      out.append("\\t");
      return true;
    case '\n':
      out.append("\\n");
      return true;
    case '\f':
      out.append("\\f");
      return true;
    case '\r':
      out.append("\\r");
      return true;
    default:
      if (c < 0x20) {
        append_u_escape(out, c);
        return true;
      }
      return false;
  }
}

}  // namespace

void write_string(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.substr(run, i - run));
    append_short_escape(out, c);
    run = i + 1;
  }
  out.append(s.substr(run));
  out.push_back('"');
}

void write_string_ascii(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (!append_short_escape(out, c)) out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    char32_t cp = platform::unicode::next_char(s, i).value_or(platform::unicode::kReplacement);
    if (cp >= 0x10000) {
      char32_t v = cp - 0x10000;
      append_u_escape(out, 0xD800 + static_cast<unsigned>(v >> 10));
      append_u_escape(out, 0xDC00 + static_cast<unsigned>(v & 0x3FF));
    } else {
      append_u_escape(out, static_cast<unsigned>(cp));
    }
  }
  out.push_back('"');
}

void write_unsigned(std::string& out, std::uint64_t u) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, u);
  out.append(buf, r.ptr);
}

void write_signed(std::string& out, std::int64_t i) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, r.ptr);
}

void write_float(std::string& out, double f) {
  if (!std::isfinite(f)) {
    out.append("null");
    return;
  }
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, f);
  std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
  out.append(text);
  // Keep a float a float when read back: 12 is written 12.0.
  if (text.find_first_of(".e") == std::string_view::npos) out.append(".0");
}

void write_value(std::string& out, const Value& v, Style style) {
  switch (v.type) {
    case Type::Null:
      out.append("null");
      return;
    case Type::Bool:
      out.append(v.boolean ? "true" : "false");
      return;
    case Type::Unsigned:
      write_unsigned(out, v.unsigned_value);
      return;
    case Type::Signed:
      write_signed(out, v.signed_value);
      return;
    case Type::Float:
      write_float(out, v.float_value);
      return;
    case Type::String:
      if (style == Style::AsciiSorted) {
        write_string_ascii(out, v.string);
      } else {
        write_string(out, v.string);
      }
      return;
    case Type::Array: {
      out.push_back('[');
      for (std::size_t i = 0; i < v.items.size(); ++i) {
        if (i != 0) out.push_back(',');
        write_value(out, v.items[i], style);
      }
      out.push_back(']');
      return;
    }
    case Type::Object: {
      std::vector<const Member*> order;
      order.reserve(v.members.size());
      for (const Member& m : v.members) order.push_back(&m);
      if (style == Style::AsciiSorted) {
        std::stable_sort(order.begin(), order.end(),
                         [](const Member* a, const Member* b) { return a->name < b->name; });
      }
      out.push_back('{');
      bool first = true;
      for (const Member* m : order) {
        if (!first) out.push_back(',');
        first = false;
        if (style == Style::AsciiSorted) {
          write_string_ascii(out, m->name);
        } else {
          write_string(out, m->name);
        }
        out.push_back(':');
        write_value(out, m->value, style);
      }
      out.push_back('}');
      return;
    }
  }
}

std::string to_string(const Value& v, Style style) {
  std::string out;
  write_value(out, v, style);
  return out;
}

}  // namespace bridge::json
