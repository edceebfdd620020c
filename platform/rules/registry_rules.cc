// The value rules of the policy and settings files: the reading of a file's
// text into named values, and the on/off reading of a value.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "platform/registry.h"

namespace platform::registry {

namespace {

using Json = nlohmann::json;

// Reads the top-level object member by member. A member whose value is a
// container is followed to its end; only a flat list of bytes makes a value.
class ValueReader final : public nlohmann::json_sax<Json> {
 public:
  std::vector<Entry> entries;
  std::string failure;

  bool null() override { return scalar(std::nullopt); }
  bool boolean(bool) override { return scalar(std::nullopt); }
  bool number_integer(number_integer_t) override { return scalar(std::nullopt); }
  bool number_float(number_float_t, const string_t&) override { return scalar(std::nullopt); }
  bool binary(binary_t&) override { return scalar(std::nullopt); }
  bool number_unsigned(number_unsigned_t n) override {
    if (depth_ == 2 && in_list_) {
      if (n > 0xFF) usable_ = false;
      bytes_.push_back(static_cast<std::uint8_t>(n));
      return true;
    }
    if (n > 0xFFFFFFFFu) return scalar(std::nullopt);
    return scalar(Value(static_cast<Dword>(n)));
  }
  bool string(string_t& s) override {
    // A text ends at its first NUL, as a registry string does.
    return scalar(Value(Text(s.substr(0, s.find('\0')))));
  }

  bool start_object(std::size_t) override { return open(false); }
  bool start_array(std::size_t) override { return open(true); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& name) override {
    if (depth_ == 1) name_ = name;
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
    failure = "not valid JSON at byte " + std::to_string(position);
    return false;
  }

 private:
  // A value that is not a container. At the top level it is not an object;
  // inside a member's container it spoils that member.
  bool scalar(std::optional<Value> value) {
    if (depth_ == 0) return refuse("not a JSON object");
    if (depth_ == 1) return add(std::move(value));
    usable_ = false;
    return true;
  }

  bool open(bool list) {
    if (depth_ == 0 && list) return refuse("not a JSON object");
    if (depth_ == 1) {
      in_list_ = list;
      usable_ = list;
      bytes_.clear();
    } else if (depth_ >= 2) {
      usable_ = false;
    }
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    if (depth_ == 1) return add(usable_ ? std::optional<Value>(Value(std::move(bytes_))) : std::nullopt);
    return true;
  }

  bool add(std::optional<Value> value) {
    if (!seen_.insert(name_).second) return refuse("the value " + name_ + " is given twice");
    entries.push_back(Entry{std::move(name_), std::move(value)});
    name_.clear();
    return true;
  }

  bool refuse(std::string why) {
    failure = std::move(why);
    return false;
  }

  int depth_ = 0;
  std::string name_;
  std::unordered_set<std::string> seen_;
  bool in_list_ = false;
  bool usable_ = false;
  Bytes bytes_;
};

// Unicode White_Space.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point of the UTF-8 sequence `s` (one whole character), or none
// when it is not one well-formed character.
std::optional<char32_t> decode_one(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  for (std::size_t i = 1; i < s.size(); ++i)
    if ((b(i) & 0xC0) != 0x80) return std::nullopt;
  if (s.size() == 1 && b(0) < 0x80) return b(0);
  if (s.size() == 2 && (b(0) & 0xE0) == 0xC0) return char32_t(b(0) & 0x1F) << 6 | (b(1) & 0x3F);
  if (s.size() == 3 && (b(0) & 0xF0) == 0xE0)
    return char32_t(b(0) & 0x0F) << 12 | char32_t(b(1) & 0x3F) << 6 | (b(2) & 0x3F);
  return std::nullopt;  // white space never takes four bytes
}

std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::string_view trim_white_space(std::string_view s) {
  while (!s.empty()) {
    const std::size_t n = std::min(sequence_length(static_cast<unsigned char>(s.front())), s.size());
    const auto c = decode_one(s.substr(0, n));
    if (!c || !is_white_space(*c)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && is_continuation(s[start])) --start;
    const auto c = decode_one(s.substr(start));
    if (!c || !is_white_space(*c)) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

}  // namespace

bool is_set(const Value& value) {
  if (const Dword* d = std::get_if<Dword>(&value)) return *d != 0;
  if (const Bytes* bytes = std::get_if<Bytes>(&value)) {
    for (std::uint8_t b : *bytes)
      if (b != 0) return true;
    return false;
  }
  std::string word(trim_white_space(std::get<Text>(value)));
  for (char& c : word)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return !(word.empty() || word == "0" || word == "no" || word == "off" || word == "false");
}

std::expected<std::vector<Entry>, IoError> parse_values(std::string_view text) {
  ValueReader reader;
  bool ok = false;
  try {
    ok = Json::sax_parse(text, &reader, Json::input_format_t::json, true, false);
  } catch (const std::exception& e) {
    reader.failure = e.what();
  }
  if (!ok) return std::unexpected(io_error(IoKind::InvalidData, reader.failure.empty() ? "not valid JSON" : reader.failure));
  return std::move(reader.entries);
}

// The on/off readings, over the platform's read_value.
Flag flag(const Files& files, Key key, std::string_view name) {
  auto value = read_value(files, key, name);
  if (!value) return std::unexpected(value.error());
  if (!*value) return std::nullopt;
  return is_set(**value);
}

Flag policy_flag(const Files& files, std::string_view name) { return flag(files, Key::Policy, name); }

}  // namespace platform::registry
