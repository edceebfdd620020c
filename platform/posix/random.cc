/*
 * Fills buffers from the kernel's getrandom through one shared SystemRandom. It loops over partial
 * fills and retries on EINTR.
 */
#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>

namespace platform {

namespace {

class SystemRandom final : public RandomSource {
 public:
  std::expected<void, IoError> fill(std::span<std::byte> out) override {
    std::size_t done = 0;
    while (done < out.size()) {
      ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        IoError e = io_error_from_errno(errno, "random source");
        // Whatever errno was, the kind is set to Other.
        e.kind = IoKind::Other;
        return std::unexpected(std::move(e));
      }
      done += static_cast<std::size_t>(n);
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
