// The text rules behind a private folder on Windows: the access-list test,
// the reading of whoami's and icacls's output, and the path form icacls is
// given. Pure functions, built and tested on every platform.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/rules/private_folder.h"

namespace platform::private_folder {

namespace {

bool ends_with_rid(std::string_view sid, std::string_view rid) {
  return sid.size() > rid.size() && sid.ends_with(rid);
}

// The SID's well-known two-letter alias, or the empty text.
std::string_view alias_of(std::string_view sid) {
  if (sid == "S-1-5-18") return "SY";
  if (sid == "S-1-5-19") return "LS";
  if (sid == "S-1-5-20") return "NS";
  if (ends_with_rid(sid, "-500")) return "LA";
  if (ends_with_rid(sid, "-501")) return "LG";
  return {};
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alnum(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

}  // namespace

bool acl_is_private(std::string_view acl, std::string_view sid) {
  if (!acl.starts_with("D:P")) return false;
  const std::size_t open = acl.find('(', 3);
  if (open == std::string_view::npos) return false;
  std::string_view entry = acl.substr(open);
  constexpr std::string_view kFullAccess = "(A;OICI;FA;;;";
  if (!entry.starts_with(kFullAccess)) return false;
  entry.remove_prefix(kFullAccess.size());
  const std::size_t close = entry.find(')');
  if (close == std::string_view::npos) return false;
  const std::string_view trustee = entry.substr(0, close);
  const std::string_view alias = alias_of(sid);
  if (trustee != sid && (alias.empty() || trustee != alias)) return false;
  const std::string_view rest = entry.substr(close + 1);
  return rest.empty() || rest.starts_with("S:");
}

std::optional<std::string> sid_from_whoami(std::string_view output, int exit_code) {
  if (exit_code != 0) return std::nullopt;
  const std::size_t start = output.rfind("S-1-");
  if (start == std::string_view::npos) return std::nullopt;
  // Bytes of invalid UTF-8 stand for the replacement character, which is no
  // ASCII character either, so the bytes can be examined as they are.
  std::string_view sid = output.substr(start);
  while (!sid.empty() && !is_ascii_digit(sid.back())) sid.remove_suffix(1);
  for (char c : sid) {
    if (!is_ascii_alnum(c) && c != '-') return std::nullopt;
  }
  return std::string(sid);
}

std::string icacls_failure_text(std::uint32_t exit_code) {
  std::string text(kIcaclsFailed);
  if ((exit_code & 0x8000'0000u) == 0) return text + std::to_string(exit_code);
  constexpr char kHex[] = "0123456789abcdef";
  std::string digits;
  for (std::uint32_t v = exit_code; v != 0; v >>= 4) digits.insert(digits.begin(), kHex[v & 0xF]);
  return text + "0x" + digits;
}

IoError icacls_failure(std::uint32_t exit_code) {
  return io_error(IoKind::PermissionDenied, icacls_failure_text(exit_code));
}

std::string acl_from_save_file(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size() / 2);
  const std::size_t units = bytes.size() / 2;
  auto unit_at = [&](std::size_t i) {
    return static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                 (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
  };
  for (std::size_t i = 0; i < units; ++i) {
    const char16_t u = unit_at(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      const char16_t low = unit_at(i + 1);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        append_utf8(text, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    append_utf8(text, (u >= 0xD800 && u <= 0xDFFF) ? U'\uFFFD' : static_cast<char32_t>(u));
  }
  const std::size_t first_end = text.find('\n');
  if (first_end == std::string::npos) return {};
  std::string_view second = std::string_view(text).substr(first_end + 1);
  second = second.substr(0, second.find('\n'));
  if (second.ends_with('\r')) second.remove_suffix(1);
  return std::string(second);
}

std::string windows_path_text(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  // A leading pair of separators opens a network or device path and stays.
  std::size_t i = 0;
  if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) {
    out = "\\\\";
    i = 2;
  }
  for (; i < path.size(); ++i) {
    if (!is_separator(path[i])) {
      out.push_back(path[i]);
    } else if (out.empty() || out.back() != '\\') {
      out.push_back('\\');
    }
  }
  // A trailing separator goes, except the one that makes "C:\" a root.
  const bool drive_root = out.size() == 3 && out[1] == ':' && out[2] == '\\';
  if (out.size() > 1 && out.back() == '\\' && !drive_root && out != "\\\\") out.pop_back();
  return out;
}

std::vector<std::string> whoami_arguments() { return {"/user", "/fo", "csv", "/nh"}; }

std::vector<std::string> icacls_grant_arguments(std::string_view sid) {
  std::string grant = "*";
  grant.append(sid).append(":(OI)(CI)F");
  return {"/inheritance:r", "/grant:r", std::move(grant)};
}

std::vector<std::string> icacls_save_arguments(std::string_view save_file) {
  return {"/save", std::string(save_file)};
}

namespace {

void append_quoted(std::string& out, std::string_view argument) {
  if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    out.append(argument);
    return;
  }
  out.push_back('"');
  std::size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count as escapes only before a quotation mark.
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out.push_back(c);
  }
  // The closing quotation mark follows: the backslashes before it double.
  out.append(backslashes * 2, '\\');
  out.push_back('"');
}

}  // namespace

std::string command_line(std::string_view program, const std::vector<std::string>& arguments) {
  // The program's path ends at the first space unless quoted; it holds no
  // quotation marks, so no escapes.
  std::string out;
  if (program.find_first_of(" \t") != std::string_view::npos) {
    out.push_back('"');
    out.append(program);
    out.push_back('"');
  } else {
    out.append(program);
  }
  for (const std::string& argument : arguments) {
    out.push_back(' ');
    append_quoted(out, argument);
  }
  return out;
}

Check check_acl(std::string_view acl, std::string_view sid) { return Check{acl_is_private(acl, sid), std::string(acl)}; }

}  // namespace platform::private_folder
