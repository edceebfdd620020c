#pragma once
// Where the policy and the machine settings are on Windows.

#include <string>

namespace platform::registry {

/// The two keys under HKEY_LOCAL_MACHINE, as paths with "\\" between names.
struct Files {
  std::string policy = "Software\\Policies\\ZEMPRA\\Mirelot";
  std::string settings = "Software\\ZEMPRA\\Mirelot";
};

}  // namespace platform::registry
