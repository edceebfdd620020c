#pragma once
// The Linux layer's name for an owned handle: a descriptor closed when it
// goes out of scope.

#include "platform/handle.h"

namespace platform {

using OwnedFd = OwnedHandle;

}  // namespace platform
