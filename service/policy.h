#pragma once
// What the administrator's policy values ask of the broker service: whether
// people may connect at all, and how the approval window must be shown. Each
// call reads the policy file afresh, so a changed value counts from the next
// call on.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/registry.h"

namespace host {

// The policy value names.
inline constexpr std::string_view kDisabled = "Disabled";
inline constexpr std::string_view kDisableSessions = "DisableSessions";
inline constexpr std::string_view kAlwaysOwnDesktop = "AlwaysOwnDesktop";
inline constexpr std::string_view kAssistiveWindow = "AssistiveWindow";
inline constexpr std::string_view kAssistiveInput = "AssistiveInput";

/// How the approval window is shown. Packed into 32 bits as
/// o | a << 8 | i << 16, each byte 0 or 1.
struct WindowPolicy {
  bool always_own_desktop = false;  // o: the window on its own desktop
  bool assistive_window = false;    // a
  bool assistive_input = false;     // i

  std::uint32_t packed() const;
  static WindowPolicy unpack(std::uint32_t flags);
  bool operator==(const WindowPolicy&) const = default;
};

/// Why the policy refuses connections on the broker socket.
struct PolicyRefusal {
  /// The value could not be read, rather than being set.
  bool unreadable = false;
  /// For a line at the console: which value is set, or the read's error
  /// with what could not be read: the policy file as a whole (it cannot be
  /// opened, its owner or mode is refused, it is not one object naming each
  /// value once), or the one value (of a type that is no value).
  std::string why;
};

/// Why connections on the broker socket must be refused: `Disabled` or
/// `DisableSessions` set, or either one unreadable (`DisableSessions` is not
/// read once `Disabled` decides); none when the policy allows them.
std::optional<PolicyRefusal> sessions_refusal(const platform::registry::Files& files);

/// The packed WindowPolicy of the policy values: o from `AlwaysOwnDesktop`
/// (an unreadable value counts as set), a from `AssistiveWindow` and i from
/// `AssistiveInput` (unreadable values count as not set).
std::uint32_t window_policy_flags(const platform::registry::Files& files);

}  // namespace host
