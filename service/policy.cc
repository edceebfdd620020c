/*
 * Reads the administrator's policy values afresh on each call, with each read error settled per
 * value. The session switches fail closed, so either one unreadable refuses connections.
 * AlwaysOwnDesktop fails towards the own desktop, and the two assistive flags fail towards off.
 */
#include "service/policy.h"

namespace host {

namespace reg = platform::registry;

// Each flag fills its own byte. For example, own desktop with assistive input gives 1 | 0 << 8 | 1
// << 16 = 0x010001.
std::uint32_t WindowPolicy::packed() const {
  return std::uint32_t{always_own_desktop} | std::uint32_t{assistive_window} << 8 |
         std::uint32_t{assistive_input} << 16;
}

// Any nonzero byte counts as set, so 0x020000 unpacks to assistive_input true.
WindowPolicy WindowPolicy::unpack(std::uint32_t flags) {
  return WindowPolicy{(flags & 0xFF) != 0, ((flags >> 8) & 0xFF) != 0, ((flags >> 16) & 0xFF) != 0};
}

namespace {

// A flag where a read error counts as `on_error`, absence as not set.
bool flag_or(const reg::Files& files, std::string_view name, bool on_error) {
  const reg::Flag flag = reg::policy_flag(files, name);
  if (!flag) return on_error;
  return flag->value_or(false);
}

}  // namespace

std::optional<PolicyRefusal> sessions_refusal(const reg::Files& files) {
  // Fails closed: a value that exists but cannot be read switches sessions off.
  for (const std::string_view name : {kDisabled, kDisableSessions}) {
    const reg::Flag flag = reg::policy_flag(files, name);
    // An error about the policy file as a whole is worded apart from an error about the single
    // value; both refuse with unreadable true.
    if (!flag && flag.error().what == reg::Unreadable::File) {
      return PolicyRefusal{true, "the policy file cannot be read: " + flag.error().text()};
    }
    if (!flag) {
      return PolicyRefusal{true, "the policy value " + std::string(name) + " cannot be read: " + flag.error().text()};
    }
    // Disabled is checked first, so DisableSessions is never read once Disabled is set or
    // unreadable.
    if (flag->value_or(false)) return PolicyRefusal{false, "the policy value " + std::string(name) + " is set"};
  }
  return std::nullopt;
}

std::uint32_t window_policy_flags(const reg::Files& files) {
  WindowPolicy policy;
  policy.always_own_desktop = flag_or(files, kAlwaysOwnDesktop, true);
  policy.assistive_window = flag_or(files, kAssistiveWindow, false);
  policy.assistive_input = flag_or(files, kAssistiveInput, false);
  return policy.packed();
}

}  // namespace host
