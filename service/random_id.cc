#include "service/random_id.h"

#include <cstdint>
#include <utility>

#include "bridge/util/ids.h"

namespace host {

std::expected<std::string, platform::IoError> random_hex_id(platform::RandomSource& random) {
  auto id = bridge::ids::random_hex(bridge::ids::kMessageIdBytes, random);
  if (!id) {
    // A failed status of the system's generator has its top bit set; the
    // text gives the status without it. The number is the whole text: the
    // error carries no code, so nothing is added after it when it is shown.
    const std::uint32_t status = static_cast<std::uint32_t>(id.error().code) & 0x7FFF'FFFFu;
    std::string text = "OS Error: ";
    text += std::to_string(status);
    return std::unexpected(platform::io_error(platform::IoKind::Other, std::move(text)));
  }
  return std::move(*id);
}

}  // namespace host
