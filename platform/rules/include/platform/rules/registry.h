#pragma once
// The value rules of the policy and the machine settings: when a value
// counts as set, and the reading of a settings file's text into named
// values. Pure, built and tested on both systems.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/io_error.h"
#include "platform/registry.h"

namespace platform::registry {

/// Whether a value counts as set: a Dword that is not 0; a Text that, with
/// Unicode white space removed at both ends and ASCII letters in lower case,
/// is none of "", "0", "no", "off", "false"; Bytes holding a byte that is
/// not 0.
bool is_set(const Value& value);

/// One value of a file: the value, or none when its type is not one of the
/// three.
struct Entry {
  std::string name;
  std::optional<Value> value;
};

/// The entries of a file's text, in file order. An error (kind invalid
/// data) when the text is not one JSON object, or names a value twice.
std::expected<std::vector<Entry>, IoError> parse_values(std::string_view text);

}  // namespace platform::registry
