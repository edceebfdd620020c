#pragma once
// The character tables behind platform/unicode.h, generated from the Unicode
// Character Database by scripts/unicode_tables.py into unicode_tables.cc.
// Every table is sorted by code point and its entries do not overlap.

#include <cstdint>
#include <span>

namespace platform::unicode::tables {

/// The code points first to last, both included.
struct Range {
  char32_t first;
  char32_t last;
};

/// The code points first, first + stride, ... up to last map to their lower
/// case by adding delta; the code points between them map to themselves.
struct LowerRun {
  char32_t first;
  char32_t last;
  std::uint8_t stride;
  std::int32_t delta;
};

/// A lower-case mapping to more than one character (unused places are 0).
struct FullLower {
  char32_t from;
  char32_t to[3];
};

extern const std::span<const Range> kWhiteSpace;
extern const std::span<const Range> kLetterOrDigit;
extern const std::span<const Range> kCased;
extern const std::span<const Range> kCaseIgnorable;
extern const std::span<const LowerRun> kLower;
extern const std::span<const FullLower> kFullLower;

}  // namespace platform::unicode::tables
