#pragma once
// Where the policy and the machine settings are on Linux.

#include <cstdint>
#include <filesystem>

namespace platform::registry {

/// Where the two files are and who alone may write them.
struct Files {
  std::filesystem::path policy = "/etc/mirelot/policy.json";
  std::filesystem::path settings = "/etc/mirelot/settings.json";
  /// The one account that may own and write them.
  std::uint32_t owner_uid = 0;
};

}  // namespace platform::registry
