/*
 * Reads the command line and environment variables.
 */
#include "platform/environment.h"

#include <cstdlib>

namespace platform::environment {

std::vector<std::string> arguments(int argc, char** argv) {
  // Missing or empty argv gives no arguments; argv[0], the program name, is always dropped.
  if (argc <= 1 || argv == nullptr) return {};
  return std::vector<std::string>(argv + 1, argv + argc);
}

std::optional<std::string> variable(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  // Unset gives none; set but empty gives an empty string.
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace platform::environment
