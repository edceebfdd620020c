/*
 * Fills a caller's buffer with random bytes from the system-preferred generator, chunk by chunk,
 * through one process-wide RandomSource.
 */
#include "platform/random.h"

#include <windows.h>
#include <bcrypt.h>
#include <ntsecapi.h>

#include <algorithm>

namespace platform {

namespace {

class SystemRandom final : public RandomSource {
 public:
  // The system-preferred generator; the older RtlGenRandom when that fails.
  std::expected<void, IoError> fill(std::span<std::byte> out) override {
    std::size_t done = 0;
    while (done < out.size()) {
      // At most 2^30 bytes go in each call, so the count fits a ULONG. A 3 GiB buffer goes as
      // three chunks.
      const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(out.size() - done, 1u << 30));
      auto* at = reinterpret_cast<PUCHAR>(out.data() + done);
      const NTSTATUS status = BCryptGenRandom(nullptr, at, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
      // A chunk fails only when both generators fail, and the error then carries BCrypt's status.
      if (status < 0 && !RtlGenRandom(at, chunk)) {
        return std::unexpected(IoError{IoKind::Other, static_cast<int>(status), "random source: the system generator failed"});
      }
      done += chunk;
    }
    return {};
  }
};

}  // namespace

RandomSource& system_random() {
  static SystemRandom source;
  return source;
}

}  // namespace platform
