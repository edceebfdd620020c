#pragma once
// The source of random bytes for ids, keys and nonces. The system source reads
// the operating system's cryptographic generator; tests put their own in its place.

#include <cstddef>
#include <expected>
#include <span>

#include "platform/io_error.h"

namespace platform {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  /// Fills `out` whole, or fails with an error of kind Other. On failure the
  /// content of `out` is unspecified and must be discarded by the caller.
  virtual std::expected<void, IoError> fill(std::span<std::byte> out) = 0;
};

/// The operating system's generator (getrandom on Linux). Never null.
RandomSource& system_random();

}  // namespace platform
