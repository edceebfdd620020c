#include "service/random_id.h"

#include <utility>

#include "bridge/util/ids.h"

namespace host {

std::expected<std::string, platform::IoError> random_hex_id(platform::RandomSource& random) {
  auto id = bridge::ids::random_hex(bridge::ids::kMessageIdBytes, random);
  if (!id) {
    const int code = id.error().code;
    return std::unexpected(platform::IoError{platform::IoKind::Other, code, "OS Error: " + std::to_string(code)});
  }
  return std::move(*id);
}

}  // namespace host
