/*
 * Holds a JSON tree type, a strict parser that builds it, typed readers that pull fields out of
 * it, and writers that turn it back into text. parse refuses a leading byte-order mark, then runs
 * one Parser over the bytes; the Parser records the first error together with its byte offset. The
 * readers return Error messages such as "invalid type: a string, expected ...". Record reads an
 * object by field name or an array by position and holds its failure until finish(). write_value
 * emits compact text, either in member order or, in the AsciiSorted style, with members sorted by
 * name and every non-ASCII character escaped.
 */
#include "bridge/util/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "platform/unicode.h"

namespace bridge::json {

// ---------------------------------------------------------------------------
// Value

Value Value::of_bool(bool b) {
  // Each factory starts from a default Value and sets only the type tag and the one field that
  // matches it.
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

// array() and object() give empty containers; elements are then added through push and add.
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

// A linear scan in member order: with duplicate names the first one wins, and nullptr means the
// member is absent, not that its value is null.
const Value* Value::find(std::string_view name) const {
  for (const Member& m : members) {
    if (m.name == name) return &m.value;
  }
  return nullptr;
}

// Appends without looking for an existing name, so duplicates are kept in order. The returned
// reference is valid only until the next add on this value, because the vector may reallocate.
Value& Value::add(std::string name, Value v) {
  members.push_back(Member{std::move(name), std::move(v)});
  return members.back().value;
}

Value& Value::push(Value v) {
  items.push_back(std::move(v));
  return items.back();
}

// Numbers compare only within one type, so Unsigned 1 and Float 1.0 are unequal. Floats use ==, so
// NaN never equals itself. Objects compare members in order, so the same members in another order
// are unequal.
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

// These phrases fill the "invalid type: X, expected Y" messages below; Unsigned and Signed both
// read as "an integer".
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
// Parsing: a strict recursive reader (RFC 8259) straight into the tree. A
// string's bytes between escapes are checked in place and appended in one
// piece, so a message body costs one copy, not one append per character.
// Recursion is bounded by the caller's nesting limit.

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The length of the well-formed UTF-8 sequence (RFC 3629: no overlong forms,
// no surrogates, nothing past U+10FFFF) starting at `p`, whose first byte is
// 0x80 or above; 0 when there is none.
std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
  // Second-byte limits: after E0 it must be A0..BF, which shuts out overlong forms; after ED it
  // must be 80..9F, which shuts out surrogates; after F4 it must be 80..8F, which stops at
  // U+10FFFF. C0, C1 and F5..FF are never lead bytes.
  const unsigned char lead = p[0];
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the second byte's range
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the input counts as invalid instead of being read past the
  // end.
  if (static_cast<std::size_t>(end - p) < length) return 0;
  if (p[1] < low || p[1] > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  }
  return length;
}

// cp comes from escape(), which has already joined surrogate pairs and refused lone halves, so
// each value encodes as well-formed UTF-8 of one to four bytes; for example, U+00E9 gives C3 A9.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Reads one value with a moving cursor p_. Each reader returns false after error() has stored a
// message, and the callers unwind without reading further.
class Parser {
 public:
  Parser(std::string_view bytes, int max_depth)
      : p_(reinterpret_cast<const unsigned char*>(bytes.data())), end_(p_ + bytes.size()), max_depth_(max_depth) {}

  // Whitespace is allowed around the value but nothing else: "1 2" fails with "unexpected content
  // after the value at byte 2".
  Result<Value> document() {
    Value root;
    skip_space();
    if (!value(root, 0)) return fail(std::move(error_));
    skip_space();
    if (p_ != end_) return fail(where("unexpected content after the value"));
    return root;
  }

 private:
  // Keeps only the first message, so outer failures reported while the recursion unwinds do not
  // replace the deepest cause. The offset is the cursor position at that moment.
  bool error(std::string what) {
    if (error_.empty()) error_ = where(what);
    return false;
  }
  std::string where(std::string_view what) const {
    return std::string(what) + " at byte " + std::to_string(p_ - start());
  }
  // total_ was taken from the untouched p_ and end_, so end_ - total_ recovers the first byte for
  // offsets.
  const unsigned char* start() const { return end_ - total_; }

  void skip_space() {
    while (p_ != end_ && is_space(static_cast<char>(*p_))) ++p_;
  }
  bool take(char c) {
    if (p_ == end_ || *p_ != static_cast<unsigned char>(c)) return false;
    ++p_;
    return true;
  }
  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::string_view(reinterpret_cast<const char*>(p_), word.size()) != word) {
      return error("invalid literal");
    }
    p_ += word.size();
    return true;
  }

  // depth counts open containers; scalars do not raise it.
  bool value(Value& out, int depth) {
    if (p_ == end_) return error("unexpected end of the input");
    // The first byte chooses the reader. For a literal, the result is set before literal() checks
    // the whole word, and a failure discards the tree anyway.
    switch (*p_) {
      case '{':
        return object(out, depth + 1);
      case '[':
        return array(out, depth + 1);
      case '"':
        ++p_;
        out.type = Type::String;
        return string(out.string);
      case 't':
        out = Value::of_bool(true);
        return literal("true");
      case 'f':
        out = Value::of_bool(false);
        return literal("false");
      case 'n':
        out = Value::null();
        return literal("null");
      default:
        if (*p_ == '-' || is_digit(static_cast<char>(*p_))) return number(out);
        return error("unexpected character");
    }
  }

  // With max_depth 2, [[1]] passes at depths 1 and 2, but [[[1]]] fails at byte 2, the third
  // bracket, because the cursor has not yet moved past it.
  bool nest(int depth) {
    if (depth > max_depth_) return error("nesting deeper than " + std::to_string(max_depth_) + " levels");
    ++p_;
    skip_space();
    return true;
  }

  bool object(Value& out, int depth) {
    if (!nest(depth)) return false;
    out = Value::object();
    // An empty object is accepted at once. After that, each comma demands a member name, so
    // {"a":1,} fails.
    if (take('}')) return true;
    for (;;) {
      if (!take('"')) return error("expected a member name");
      std::string name;
      if (!string(name)) return false;
      skip_space();
      if (!take(':')) return error("expected ':'");
      skip_space();
      // The member is added first so its value is parsed straight into place; the reference stays
      // valid because nothing else is added to out until value() returns.
      Value& member = out.add(std::move(name), Value{});
      if (!value(member, depth)) return false;
      skip_space();
      if (take('}')) return true;
      if (!take(',')) return error("expected ',' or '}'");
      skip_space();
    }
  }

  bool array(Value& out, int depth) {
    if (!nest(depth)) return false;
    out = Value::array();
    if (take(']')) return true;
    for (;;) {
      // push(Value{}) gives the slot that the element is parsed into directly.
      if (!value(out.push(Value{}), depth)) return false;
      skip_space();
      if (take(']')) return true;
      if (!take(',')) return error("expected ',' or ']'");
      skip_space();
    }
  }

  // After the opening quote; consumes the closing one.
  bool string(std::string& out) {
    // run marks the first byte not yet copied. Plain bytes and valid multibyte sequences are only
    // skipped, then appended in one call at the next escape or the closing quote: a\nb appends
    // "a", a newline, then "b".
    const unsigned char* run = p_;
    for (;;) {
      if (p_ == end_) return error("unterminated string");
      const unsigned char c = *p_;
      if (c == '"') {
        out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p_ - run));
        ++p_;
        return true;
      }
      if (c == '\\') {
        out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p_ - run));
        ++p_;
        if (!escape(out)) return false;
        run = p_;
      } else if (c < 0x20) {
        // Raw bytes below 0x20, tab and newline included, are refused inside strings.
        return error("a control character in a string must be escaped");
      } else if (c < 0x80) {
        ++p_;
      } else {
        const std::size_t n = utf8_sequence(p_, end_);
        if (n == 0) return error("invalid UTF-8 in a string");
        p_ += n;
      }
    }
  }

  // Reads exactly four hex digits, most significant first: "00e9" gives 0xE9.
  bool hex4(std::uint32_t& unit) {
    if (end_ - p_ < 4) return error("incomplete \\u escape");
    unit = 0;
    for (int i = 0; i < 4; ++i, ++p_) {
      const unsigned char c = *p_;
      unit <<= 4;
      if (c >= '0' && c <= '9') {
        unit |= c - '0';
      } else if (c >= 'a' && c <= 'f') {
        unit |= c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        unit |= c - 'A' + 10;
      } else {
        return error("invalid \\u escape");
      }
    }
    return true;
  }

  // After the backslash.
  bool escape(std::string& out) {
    if (p_ == end_) return error("unterminated string");
    const unsigned char c = *p_++;
    switch (c) {
      case '"': out.push_back('"'); return true;
      case '\\': out.push_back('\\'); return true;
      case '/': out.push_back('/'); return true;
      case 'b': out.push_back('\b'); return true;
      case 'f': out.push_back('\f'); return true;
      case 'n': out.push_back('\n'); return true;
      case 'r': out.push_back('\r'); return true;
      case 't': out.push_back('\t'); return true;
      case 'u': break;
      default: return error("invalid escape");
    }
    std::uint32_t unit = 0;
    if (!hex4(unit)) return false;
    // A low surrogate is valid only right after a high one, so meeting one first is an error.
    if (unit >= 0xDC00 && unit <= 0xDFFF) return error("a lone low surrogate");
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      std::uint32_t low = 0;
      if (!take('\\') || !take('u') || !hex4(low) || low < 0xDC00 || low > 0xDFFF) {
        return error("a high surrogate without its low surrogate");
      }
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(out, unit);
    return true;
  }

  // '-'? ('0' | [1-9][0-9]*) ('.' [0-9]+)? ([eE] [+-]? [0-9]+)?
  bool number(Value& out) {
    // first keeps the start of the token so that the whole text, sign included, can be handed to
    // from_chars.
    const unsigned char* first = p_;
    const bool negative = take('-');
    if (p_ == end_ || !is_digit(static_cast<char>(*p_))) return error("invalid number");
    // A leading 0 ends the integer part, so "012" reads 0 and then fails on the 1 as unexpected
    // content after the value.
    if (!take('0')) {
      while (p_ != end_ && is_digit(static_cast<char>(*p_))) ++p_;
    }
    bool integer = true;
    if (take('.')) {
      integer = false;
      if (!digits()) return false;
    }
    if (take('e') || take('E')) {
      integer = false;
      // The sign is optional, but a digit must follow, so "1e" and "1e+" fail.
      if (!take('+')) (void)take('-');
      if (!digits()) return false;
    }
    const char* begin = reinterpret_cast<const char*>(first);
    const char* stop = reinterpret_cast<const char*>(p_);
    if (integer) {
      // Out of the 64-bit range, an integer is read as a float.
      if (negative) {
        // Negative integers become Signed and all others Unsigned, so -0 is Signed 0, while
        // 18446744073709551616 does not fit and falls through to the float path.
        std::int64_t i = 0;
        if (std::from_chars(begin, stop, i).ec == std::errc()) {
          out = Value::of_signed(i);
          return true;
        }
      } else {
        std::uint64_t u = 0;
        if (std::from_chars(begin, stop, u).ec == std::errc()) {
          out = Value::of_unsigned(u);
          return true;
        }
      }
    }
    double f = 0;
    const auto read = std::from_chars(begin, stop, f);
    // from_chars reports both overflow and underflow as out of range, and tiny() tells them apart:
    // 1e-400 becomes 0.0 (or -0.0 with a minus), while 1e400 is refused.
    if (read.ec == std::errc::result_out_of_range) {
      if (!tiny(first, p_)) return error("number out of range");
      f = negative ? -0.0 : 0.0;
    } else if (read.ec != std::errc() || read.ptr != stop || !std::isfinite(f)) {
      return error("number out of range");
    }
    out = Value::of_float(f);
    return true;
  }

  bool digits() {
    if (p_ == end_ || !is_digit(static_cast<char>(*p_))) return error("invalid number");
    while (p_ != end_ && is_digit(static_cast<char>(*p_))) ++p_;
    return true;
  }

  // Whether the number token [first, last), which could not be held, is too
  // small rather than too large: its first significant digit stands below
  // the units once the exponent is applied.
  static bool tiny(const unsigned char* first, const unsigned char* last) {
    // Example: for 0.00123e2 the first nonzero digit sits at place -3, and -3 + 2 < 0 counts as
    // tiny; for 123e-2 the magnitude is 2, and the sum 0 does not.
    long long magnitude = 0;  // the power of ten of the first nonzero digit
    bool found = false, after_point = false;
    long long place = 0;
    const unsigned char* p = first;
    for (; p != last && *p != 'e' && *p != 'E'; ++p) {
      if (*p == '-') continue;
      if (*p == '.') {
        after_point = true;
        continue;
      }
      if (after_point) --place;
      if (!found && *p != '0') {
        found = true;
        magnitude = after_point ? place : 0;
      } else if (found && !after_point) {
        ++magnitude;
      }
    }
    // A token with no nonzero digit is zero, so it is never treated as too large.
    if (!found) return true;
    long long exponent = 0;
    if (p != last) {
      ++p;
      const bool minus = *p == '-';
      if (*p == '-' || *p == '+') ++p;
      // The cap stops building the exponent once it reaches 100,000, so a very long run of
      // exponent digits cannot overflow it.
      for (; p != last && exponent < 100'000; ++p) exponent = exponent * 10 + (*p - '0');
      if (minus) exponent = -exponent;
    }
    return magnitude + exponent < 0;
  }

  const unsigned char* p_;
  const unsigned char* end_;
  // Declared after p_ and end_, so it is initialised from them before any read moves p_.
  const std::size_t total_ = static_cast<std::size_t>(end_ - p_);
  int max_depth_;
  // Empty until the first failure; document() passes it to fail().
  std::string error_;
};

}  // namespace

Result<Value> parse(std::string_view bytes, ParseOptions options) {
  // A leading byte-order mark is refused instead of skipped; past that check, the input must be
  // exactly one value.
  if (bytes.starts_with("\xEF\xBB\xBF")) return fail("a byte-order mark before the value");
  return Parser(bytes, options.max_depth).document();
}

// ---------------------------------------------------------------------------
// Typed readers

namespace {

std::unexpected<Error> wrong_type(const Value& v, std::string_view expected) {
  return fail("invalid type: " + std::string(describe(v)) + ", expected " + std::string(expected));
}

}  // namespace

// Each decode writes out only on success; on a mismatch, out keeps its old value.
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
  // A value above 4294967295 is refused, with its number in the message, instead of being
  // truncated.
  if (v.unsigned_value > UINT32_MAX) return fail("invalid value: " + std::to_string(v.unsigned_value) + ", expected u32");
  out = static_cast<std::uint32_t>(v.unsigned_value);
  return {};
}

// Any numeric type is accepted; integers above 2^53 may round to the nearest double.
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

// Accepts a unit variant either as its name, "a", or as an object with one member whose value is
// null, {"a": null}; the result is that name's index in names.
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

// Unlike Value::find, a second member with the tag's name is an error, not ignored.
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

// An array is accepted only when the caller allows the positional form; otherwise the failure is
// stored, and finish() returns it.
Record::Record(const Value& v, std::string_view what, ArrayForm arrays, Duplicates duplicates)
    : what_(what), duplicates_(duplicates) {
  if (v.is_object() || (v.is_array() && arrays == ArrayForm::Allow)) {
    source_ = &v;
  } else {
    error_ = Error{"invalid type: " + std::string(describe(v)) + ", expected " + std::string(what)};
  }
}

// Each call advances position_, so for an array the fields must be read in declared order. For an
// object, the name alone decides: with Duplicates::Refuse a repeated name sets the error, and
// otherwise the last occurrence wins.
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
  // Skipping still uses up one position, which keeps array fields aligned, and it still checks the
  // name for duplicates.
  next(name);
  return *this;
}

// Extra array elements fail: three items read by two next() calls give "invalid length 3, expected
// 2 elements in ...".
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

// Only bytes below 0x20, the quote and the backslash are escaped; every other byte, non-ASCII
// included, is copied unchanged in runs between escapes.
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
  // 24 bytes fit the longest 64-bit text: 20 digits, or a sign and 19 digits.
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
  // NaN and the infinities have no JSON form, so they are written as null, which reads back as
  // Null, not Float.
  if (!std::isfinite(f)) {
    out.append("null");
    return;
  }
  char buf[32];
  // to_chars without a precision gives the shortest text that reads back to the same double.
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
      // Sorting pointers leaves the Value untouched. The stable sort keeps duplicate names in
      // their original order, and std::string compares names byte by byte.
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
