#include "support/scoped_env.h"

#include <stdlib.h>

namespace testing_support {

void ScopedEnv::set(const std::string& name, const std::optional<std::string>& value) {
  // An empty value removes the variable.
  ::_putenv_s(name.c_str(), value ? value->c_str() : "");
}

}  // namespace testing_support
