#pragma once
// A random source for tests: hands out a known byte sequence (0, 1, 2, ...
// wrapping at 256, from a chosen start) and can be told to fail after
// writing part of a request.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/random.h"

namespace testing_support {

class FakeRandom final : public platform::RandomSource {
 public:
  explicit FakeRandom(std::uint8_t start = 0) : next_(start) {}

  /// From now on every fill writes a byte or so and then fails with `error`.
  void fail_with(platform::IoError error) { error_ = std::move(error); }

  std::expected<void, platform::IoError> fill(std::span<std::byte> out) override {
    ++calls_;
    if (error_) {
      // A partial write, as a real source may leave one.
      if (!out.empty()) out[0] = std::byte{0xEE};
      return std::unexpected(*error_);
    }
    for (std::byte& b : out) b = std::byte{next_++};
    bytes_ += out.size();
    return {};
  }

  int calls() const { return calls_; }
  std::size_t bytes() const { return bytes_; }

 private:
  std::uint8_t next_;
  std::optional<platform::IoError> error_;
  int calls_ = 0;
  std::size_t bytes_ = 0;
};

}  // namespace testing_support
