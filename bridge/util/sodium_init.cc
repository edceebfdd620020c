#include "bridge/util/sodium_init.h"

#include <sodium.h>

namespace bridge {

bool ensure_sodium() {
  // sodium_init returns 0 the first time, 1 when already started, -1 on failure.
  // A function-local static runs it exactly once even under concurrent calls.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace bridge
