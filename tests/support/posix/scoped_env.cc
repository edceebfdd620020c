/*
 * Sets a variable with overwriting setenv, or removes it with unsetenv when the optional is empty.
 */
#include "support/scoped_env.h"

#include <stdlib.h>

namespace testing_support {

void ScopedEnv::set(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

}  // namespace testing_support
