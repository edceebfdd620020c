#pragma once
// The approval window's options as the broker hands them to the launcher and
// the launcher to the window: "o{}a{}i{}", each the byte of the packed flags
// (own desktop in bits 0-7, assistive window in 8-15, assistive input in
// 16-23). A pure rule, the same on every platform.

#include <cstdint>
#include <string>

namespace platform {

inline std::string window_options_text(std::uint32_t flags) {
  std::string text;
  text.reserve(12);
  const char names[] = {'o', 'a', 'i'};
  for (int field = 0; field < 3; ++field) {
    text.push_back(names[field]);
    text.append(std::to_string((flags >> (8 * field)) & 0xFF));
  }
  return text;
}

}  // namespace platform
