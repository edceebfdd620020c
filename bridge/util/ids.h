#pragma once
// Random identifiers (message ids, frame codes, pipe names, tokens) as
// lowercase hex, and the hex form of byte strings such as keys.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "platform/io_error.h"
#include "platform/random.h"

namespace bridge::ids {

/// Random bytes behind each kind of identifier; the text is twice as long.
inline constexpr std::size_t kMessageIdBytes = 16;
inline constexpr std::size_t kFrameCodeBytes = 8;
inline constexpr std::size_t kPipeIdBytes = 16;
inline constexpr std::size_t kTokenBytes = 32;

/// Fills `out` with random bytes. When the source fails, its error with kind
/// Other, and `out` is zeroed so no partial draw is used.
std::expected<void, platform::IoError> fill_random(std::span<std::uint8_t> out,
                                                   platform::RandomSource& random = platform::system_random());

/// `n` random bytes as 2n lowercase hex characters; the empty text for n = 0,
/// which draws nothing. When the source fails, its error (kind Other) and no
/// partial text.
std::expected<std::string, platform::IoError> random_hex(std::size_t n,
                                                         platform::RandomSource& random = platform::system_random());

/// `bytes` as lowercase hex, two characters per byte, high half first.
std::string to_hex(std::span<const std::uint8_t> bytes);

/// Fills `out` from `text` when `text` is exactly 2 * out.size() hex digits
/// (either case) and gives true; otherwise false, and `out` holds an
/// unspecified value.
bool from_hex(std::string_view text, std::span<std::uint8_t> out);

}  // namespace bridge::ids
