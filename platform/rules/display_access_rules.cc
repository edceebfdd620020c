/*
 * Converts POSIX access lists between the kernel's extended-attribute bytes and `AclEntry`
 * vectors, and derives, widens and narrows such lists around one named user. It also reads a
 * display's location from its environment values and parses login session records. The functions
 * make no system calls and touch no files, so they run alike on any build.
 */
#include <algorithm>
#include <charconv>

#include "platform/rules/display_access.h"

namespace platform::display_access {

namespace {

// The leading word of every encoded value; `parse_acl` rejects any other.
constexpr std::uint32_t kAclVersion = 2;

// Reads `width` bytes starting at `at`, lowest first: bytes 02 00 00 00 give 2. The caller keeps
// `at + width` within `bytes`; `parse_acl`'s size check ensures this.
std::uint32_t read_le(std::string_view bytes, std::size_t at, std::size_t width) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  }
  return value;
}

// Appends the lowest byte first; with width 2, only the low 16 bits of `value` are written.
void write_le(std::string& out, std::uint32_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

bool is_named(const AclEntry& e) { return e.tag == kUser || e.tag == kGroup; }

// The kernel wants the entries ordered by tag, and named entries of one tag
// by id.
void sort_entries(std::vector<AclEntry>& entries) {
  // Tag values rise in the kernel's order (user owner 1 before named user 2 and so on). Only named
  // entries are compared by id, and the sort is stable, so other equal entries keep their order.
  std::stable_sort(entries.begin(), entries.end(), [](const AclEntry& a, const AclEntry& b) {
    if (a.tag != b.tag) return a.tag < b.tag;
    return is_named(a) && a.id < b.id;
  });
}

void remove_user(std::vector<AclEntry>& entries, std::uint32_t uid) {
  // Removes every entry for `uid`, so duplicates go as well.
  std::erase_if(entries, [uid](const AclEntry& e) { return e.tag == kUser && e.id == uid; });
}

// Rejects an empty text, a sign, trailing characters and overflow: "12a" and "4294967296" both
// fail.
bool parse_u32(std::string_view text, std::uint32_t& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::optional<std::vector<AclEntry>> parse_acl(std::string_view value) {
  // The value is a 4-byte header and then whole 8-byte entries: 20 bytes give two entries, while
  // 21 are rejected. The tags and their order are not checked.
  if (value.size() < 4 || (value.size() - 4) % 8 != 0) return std::nullopt;
  if (read_le(value, 0, 4) != kAclVersion) return std::nullopt;
  std::vector<AclEntry> entries;
  for (std::size_t at = 4; at < value.size(); at += 8) {
    entries.push_back(AclEntry{static_cast<std::uint16_t>(read_le(value, at, 2)),
                               static_cast<std::uint16_t>(read_le(value, at + 2, 2)), read_le(value, at + 4, 4)});
  }
  return entries;
}

// Writes the entries in the order given, without sorting; parsing the result gives the same
// entries back.
std::string encode_acl(const std::vector<AclEntry>& entries) {
  std::string out;
  write_le(out, kAclVersion, 4);
  for (const auto& e : entries) {
    write_le(out, e.tag, 2);
    write_le(out, e.perm, 2);
    write_le(out, e.id, 4);
  }
  return out;
}

// Mode 0640 gives user owner 6, owning group 4 and other 0.
std::vector<AclEntry> acl_from_mode(unsigned mode) {
  return {
      AclEntry{kUserObj, static_cast<std::uint16_t>((mode >> 6) & 7), kNoId},
      AclEntry{kGroupObj, static_cast<std::uint16_t>((mode >> 3) & 7), kNoId},
      AclEntry{kOther, static_cast<std::uint16_t>(mode & 7), kNoId},
  };
}

std::vector<AclEntry> with_user(std::vector<AclEntry> entries, std::uint32_t uid, std::uint16_t perm) {
  remove_user(entries, uid);
  entries.push_back(AclEntry{kUser, perm, uid});
  // An existing mask is only widened, never narrowed: for a list from 0750 with no mask, adding
  // perm 6 makes a mask of 5 | 6 = 7.
  auto mask = std::find_if(entries.begin(), entries.end(), [](const AclEntry& e) { return e.tag == kMask; });
  if (mask != entries.end()) {
    mask->perm |= perm;
  } else {
    std::uint16_t group = 0;
    for (const auto& e : entries) {
      if (e.tag == kGroupObj) group = e.perm;
    }
    entries.push_back(AclEntry{kMask, static_cast<std::uint16_t>(group | perm), kNoId});
  }
  sort_entries(entries);
  return entries;
}

std::vector<AclEntry> without_user(std::vector<AclEntry> entries, std::uint32_t uid) {
  remove_user(entries, uid);
  // The mask is dropped only when no named user or group entry is left.
  if (std::none_of(entries.begin(), entries.end(), is_named)) {
    std::erase_if(entries, [](const AclEntry& e) { return e.tag == kMask; });
  }
  return entries;
}

std::vector<std::string> Display::environment() const {
  std::vector<std::string> out;
  // With an empty `runtime_dir` the variable holds the bare socket name.
  if (!wayland_socket.empty()) out.push_back("WAYLAND_DISPLAY=" + (runtime_dir / wayland_socket).string());
  if (!x_display.empty()) out.push_back("DISPLAY=" + x_display);
  return out;
}

Display display_from_environment(std::string_view wayland_display, std::string_view x_display) {
  Display display;
  display.x_display = std::string(x_display);
  std::filesystem::path socket(wayland_display);
  auto name = socket.filename().string();
  // "/run/user/1000/wayland-0" is accepted, but "wayland-0" (relative), "/wayland-0" (its parent
  // is the root) and "/run/x/" (empty file name) leave both fields empty.
  if (socket.is_absolute() && !name.empty() && name != "." && name != ".." && socket.has_parent_path() &&
      socket.parent_path() != socket.root_path()) {
    display.runtime_dir = socket.parent_path();
    display.wayland_socket = name;
  }
  return display;
}

SessionRecord parse_session_record(std::string_view text) {
  SessionRecord record;
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    // A last line without a line end is still read.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    auto eq = line.find('=');
    // Lines without '=' are skipped; a value is split at the first '=' only, so it may itself hold
    // '='.
    if (eq == std::string_view::npos) continue;
    auto name = line.substr(0, eq);
    auto value = line.substr(eq + 1);
    if (name == "UID") {
      std::uint32_t uid = 0;
      // A later UID line overrides an earlier one, and an unparsable one clears it.
      if (parse_u32(value, uid)) {
        record.uid = uid;
      } else {
        record.uid.reset();
      }
    } else if (name == "TYPE") {
      record.type = std::string(value);
    } else if (name == "DISPLAY") {
      record.x_display = std::string(value);
    } else if (name == "REMOTE") {
      // Only the exact value "1" counts as remote.
      record.remote = value == "1";
    } else if (name == "SCOPE") {
      record.scope = std::string(value);
    }
  }
  return record;
}

}  // namespace platform::display_access
