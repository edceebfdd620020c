/*
 * Checks and formats the launcher's inputs without touching the system. parse_launch_args
 * validates the four-item argument list into a LaunchRequest. names_no_session reruns that check
 * with session 1 to tell a session-0 request from a malformed one. choose_mode reads the helper
 * runs' command line, and all of them read numbers through parse_u32.
 */
#include "launcher/rules.h"

#include "platform/window_options.h"

#include <limits>

namespace launcher {

namespace {

constexpr std::uint32_t kMaxSessionId = 99999;
constexpr std::size_t kNonceLength = 32;

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool is_bit_digit(char c) { return c == '0' || c == '1'; }

}  // namespace

// Saturating add: base 10 with x 5 gives 15, but any x reaching UINT32_MAX minus base gives
// UINT32_MAX.
std::uint32_t band(std::uint32_t base, std::uint64_t x) {
  constexpr std::uint64_t top = std::numeric_limits<std::uint32_t>::max();
  if (x >= top - base) return static_cast<std::uint32_t>(top);
  return static_cast<std::uint32_t>(base + x);
}

// -13 and 13 both give 13; widening before negating keeps INT_MIN from overflowing.
std::uint64_t error_number(int code) {
  return code < 0 ? static_cast<std::uint64_t>(-static_cast<std::int64_t>(code)) : static_cast<std::uint64_t>(code);
}

// One optional '+', then digits, with leading zeros allowed; empty text, a lone '+' or 4294967296
// give nothing, and checking after each digit keeps the 64-bit sum from wrapping.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::optional<LaunchRequest> parse_launch_args(std::span<const std::string> args) {
  if (args.size() != 4) return std::nullopt;
  const std::string& options = args[3];
  // "o1a0i1", say, sets always_own_desktop and assistive_input; item 0, the name, is never
  // checked.
  if (options.size() != 6 || options[0] != 'o' || options[2] != 'a' || options[4] != 'i' ||
      !is_bit_digit(options[1]) || !is_bit_digit(options[3]) || !is_bit_digit(options[5])) {
    return std::nullopt;
  }
  auto session = parse_u32(args[1]);
  if (!session || *session < 1 || *session > kMaxSessionId) return std::nullopt;
  const std::string& nonce = args[2];
  if (nonce.size() != kNonceLength) return std::nullopt;
  for (char c : nonce) {
    if (!is_lower_hex(c)) return std::nullopt;
  }
  return LaunchRequest{nonce, *session, WindowPolicy{options[1] == '1', options[3] == '1', options[5] == '1'}};
}

// True only when the session reads as 0 ("0", "+0", "00") and the other items would pass with
// session 1.
bool names_no_session(std::span<const std::string> args) {
  if (args.size() != 4 || parse_u32(args[1]) != 0u) return false;
  const std::string with_session[] = {args[0], "1", args[2], args[3]};
  return parse_launch_args(with_session).has_value();
}

// One flag per byte, at bits 0, 8 and 16: all three set give 0x10101.
std::uint32_t pack_policy(const WindowPolicy& policy) {
  return static_cast<std::uint32_t>(policy.always_own_desktop) |
         static_cast<std::uint32_t>(policy.assistive_window) << 8 |
         static_cast<std::uint32_t>(policy.assistive_input) << 16;
}

std::string options_text(std::uint32_t flags) { return platform::window_options_text(flags); }

std::string windows_window_arguments(std::string_view nonce, std::uint32_t flags) {
  return "--nonce " + std::string(nonce) + " --options " + options_text(flags);
}

std::string windows_command_line(std::string_view program, std::string_view arguments) {
  std::string line;
  line.reserve(program.size() + arguments.size() + 3);
  line.append("\"").append(program).append("\" ").append(arguments);
  return line;
}

bool is_logon_sid_text(std::string_view text) { return text.size() >= 8 && text.starts_with("S-1-5-5-"); }

ModeChoice choose_mode(std::span<const std::string> args,
                       const std::function<bool(std::string_view)>& is_identity) {
  if (args.empty()) return {};
  bool grant = args[0] == "--grant";
  bool revoke = args[0] == "--revoke";
  // A lone "--grant" is refused; a lone "--revoke" or any other single argument gets the default
  // choice.
  if (args.size() == 1) return grant ? ModeChoice{Mode::Refused, {}, {}} : ModeChoice{};
  if (!grant && !revoke) return {};
  if (!is_identity(args[1])) return ModeChoice{Mode::Refused, {}, {}};
  ModeChoice choice{grant ? Mode::Grant : Mode::Revoke, args[1], std::nullopt};
  // Only a revoke reads a third argument, the pid to wait for; text that is not a number leaves it
  // empty.
  if (revoke && args.size() >= 3) choice.wait_for = parse_u32(args[2]);
  return choice;
}

}  // namespace launcher
