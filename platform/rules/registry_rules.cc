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
#include "platform/rules/registry.h"
#include "platform/unicode.h"

namespace platform::registry {

namespace {

using Json = nlohmann::json;

// Reads the top-level object member by member. A member whose value is a
// container is followed to its end; only a flat list of bytes makes a value.
class ValueReader final : public nlohmann::json_sax<Json> {
 public:
  std::vector<Entry> entries;
  std::string failure;

  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool binary(binary_t&) override { return scalar(); }
  bool number_unsigned(number_unsigned_t n) override {
    if (depth_ == 2 && in_list_) {
      if (n > 0xFF) usable_ = false;
      bytes_.push_back(static_cast<std::uint8_t>(n));
      return true;
    }
    if (n > 0xFFFFFFFFu) return scalar();
    return scalar(static_cast<Dword>(n));
  }
  bool string(string_t& s) override {
    // A text ends at its first NUL, as a registry string does.
    return scalar(Text(s.substr(0, s.find('\0'))));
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
  // A value that is not a container, given as what its entry holds (nothing
  // for a value of no usable type). At the top level it is not an object;
  // inside a member's container it spoils that member.
  template <class... Held>
  bool scalar(Held&&... held) {
    if (depth_ == 0) return refuse("not a JSON object");
    if (depth_ == 1) return add(std::forward<Held>(held)...);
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
    if (depth_ == 1) return usable_ ? add(std::move(bytes_)) : add();
    return true;
  }

  // The entry of the current member, holding `held` or nothing. The value
  // is made in its place in the entry: g++ 12 takes the move of a
  // std::optional<Value> that holds nothing for a read of an uninitialised
  // string when the sanitizers are on.
  template <class... Held>
  bool add(Held&&... held) {
    if (!seen_.insert(name_).second) return refuse("the value " + name_ + " is given twice");
    Entry& entry = entries.emplace_back();
    entry.name = std::move(name_);
    if constexpr (sizeof...(Held) > 0) entry.value.emplace(std::forward<Held>(held)...);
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

}  // namespace

bool is_set(const Value& value) {
  if (const Dword* d = std::get_if<Dword>(&value)) return *d != 0;
  if (const Bytes* bytes = std::get_if<Bytes>(&value)) {
    for (std::uint8_t b : *bytes)
      if (b != 0) return true;
    return false;
  }
  std::string word(unicode::trim_white_space(std::get<Text>(value)));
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
