#pragma once
// The launcher's rules that are the same on every platform: its start
// arguments, the bands of its result codes, the window's arguments, and the
// choice of mode from the command line.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace launcher {

/// How the approval window is to be shown.
struct WindowPolicy {
  bool always_own_desktop = false;  // o
  bool assistive_window = false;    // a
  bool assistive_input = false;     // i
  bool operator==(const WindowPolicy&) const = default;
};

/// One launch, as its start arguments give it.
struct LaunchRequest {
  std::string nonce;
  std::uint32_t session_id = 0;
  WindowPolicy policy;
  bool operator==(const LaunchRequest&) const = default;
};

/// The result codes of a launch.
inline constexpr std::uint32_t kBadArguments = 20;
inline constexpr std::uint32_t kNoProgramPath = 21;
inline constexpr std::uint32_t kGrantNotRun = 100000;     // + the OS error
inline constexpr std::uint32_t kGrantFailed = 200000;     // + the grant run's exit code
inline constexpr std::uint32_t kWindowNotStarted = 300000;  // + the OS error
inline constexpr std::uint32_t kWindowFailed = 400000;    // + the window's exit code

/// `base` + `x`, stopping at 4294967295.
std::uint32_t band(std::uint32_t base, std::uint64_t x);

/// An OS error code as it goes into a band: its absolute value.
std::uint64_t error_number(int code);

/// An unsigned 32-bit decimal number: one optional leading "+", then digits
/// only (leading zeros allowed). Nothing for a lone sign, an empty text, any
/// other character or a value over 4294967295.
std::optional<std::uint32_t> parse_u32(std::string_view text);

/// The launch in an argument list of exactly four entries: a name (not
/// looked at), the session id (1 to 99999), the nonce (32 characters of 0-9
/// and a-f) and the options ("o?a?i?" with digits 0 or 1); the options are
/// checked first, then the session id, then the nonce. Nothing when any check
/// fails.
std::optional<LaunchRequest> parse_launch_args(std::span<const std::string> args);

/// Whether an argument list passes every check of `parse_launch_args` but
/// the session id, which reads as 0: a caller in no login session. The
/// broker asks for such a person all the same and learns from the refusal
/// that no window can come; the refusal's line says so.
bool names_no_session(std::span<const std::string> args);

/// The policy packed as o | a << 8 | i << 16.
std::uint32_t pack_policy(const WindowPolicy& policy);

/// The options text "o{}a{}i{}" of bytes 0, 1 and 2 of packed flags.
std::string options_text(std::uint32_t flags);

/// The window's arguments text on Windows: "--nonce {} --options {}".
std::string windows_window_arguments(std::string_view nonce, std::uint32_t flags);

/// The whole Windows command line of a program: the path between double
/// quotes, one blank, the arguments text.
std::string windows_command_line(std::string_view program, std::string_view arguments);

/// Whether a text names a logon SID as Windows writes one: at least 8 bytes,
/// beginning "S-1-5-5-".
bool is_logon_sid_text(std::string_view text);

/// What the command line asks for.
enum class Mode { Service, Grant, Revoke, Refused };

struct ModeChoice {
  Mode mode = Mode::Service;
  std::string identity;                // the window's identity (Grant, Revoke)
  std::optional<std::uint32_t> wait_for;  // the process to wait for first (Revoke)
};

/// The mode of the arguments after the program name. `is_identity` decides
/// whether the second argument of "--grant" and "--revoke" names the
/// window's identity; when it does not, the choice is Refused (exit code 1),
/// as is "--grant" alone. "--revoke" alone, and any other first argument,
/// mean the service.
ModeChoice choose_mode(std::span<const std::string> args,
                       const std::function<bool(std::string_view)>& is_identity);

}  // namespace launcher
