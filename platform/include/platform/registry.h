#pragma once
// Machine-wide values that an administrator sets: the policy values and the
// machine settings.
//
// On Linux they are /etc/mirelot/policy.json and /etc/mirelot/settings.json.
// Each file is one JSON object from value names to values. A number (a whole
// number from 0 to 4294967295) is a Dword, a string is Text (up to its first
// NUL character), and a list of whole numbers from 0 to 255 is Bytes. The
// files are read afresh at every use; nothing is cached.
//
// What a read finds is one of: absent (no such file, or no such name in it),
// a read error, or a value. A read error is either the file's, so that none
// of its values can be read: a file that cannot be opened or parsed, that is
// not one object naming each value once, that is not a regular file, or that
// anyone but its required owner (root) could write (owned by another
// account, or with a write bit for group or others); or the value's alone: a
// name whose value has another type (true, null, a fraction, a negative
// number, an object, ...). Callers fail closed on a read error, as each
// caller decides.
//
// On Windows they are registry values under two keys of HKEY_LOCAL_MACHINE.
// A REG_DWORD of at least 4 bytes is a Dword (its first four bytes), a REG_SZ
// or REG_EXPAND_SZ is Text (up to its first NUL unit; an unpaired surrogate
// reads as U+FFFD), and every other type is Bytes. A missing key or value is
// absent; any other failure is a read error carrying the system's code, the
// file's when the key cannot be opened, the value's when the value cannot be
// read.
//
// The value rules, pure and built and tested on both systems, are in
// platform/rules/registry.h.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/io_error.h"
#include "platform/registry_files.h"

namespace platform::registry {

/// Which of the two files (keys) a value lives in.
enum class Key {
  Policy,    // the administrator's policy values
  Settings,  // the machine settings
};

/// The files of a configuration of its own that whole-program tests give a
/// program: "policy.json" and "settings.json" in the folder `dir` on Linux;
/// on Windows the keys "Policy" and "Settings" under the HKEY_LOCAL_MACHINE
/// key path `dir`.
Files files_in(const std::string& dir);

using Dword = std::uint32_t;
using Text = std::string;
using Bytes = std::vector<std::uint8_t>;
using Value = std::variant<Dword, Text, Bytes>;

/// What a read error is about.
enum class Unreadable {
  File,   // the file (key) as a whole: none of its values can be read
  Value,  // the one value asked for
};

/// A read error: what could not be read, and the error, whose text names
/// the file (key).
struct ReadError {
  Unreadable what = Unreadable::File;
  IoError error;

  std::string text() const { return error.text(); }
  bool operator==(const ReadError&) const = default;
};

/// A value, none when absent, or a read error.
using ReadResult = std::expected<std::optional<Value>, ReadError>;

/// Reads the value `name` from the file (key) of `key`.
ReadResult read_value(const Files& files, Key key, std::string_view name);

/// A flag: set (true), not set (false), none when absent, or a read error.
using Flag = std::expected<std::optional<bool>, ReadError>;

/// The on/off reading of the policy value `name`.
Flag policy_flag(const Files& files, std::string_view name);

/// The on/off reading of the value `name` in the file of `key`.
Flag flag(const Files& files, Key key, std::string_view name);

}  // namespace platform::registry
