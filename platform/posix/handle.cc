/*
 * Closes a native handle, a file descriptor here, returning close()'s result.
 */
#include "platform/handle.h"

#include <unistd.h>

namespace platform {

int close_handle(NativeHandle handle) { return ::close(handle); }

}  // namespace platform
