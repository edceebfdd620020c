/*
 * Closes a Windows handle, reporting CloseHandle's success as 0 and its failure as -1.
 */
#include "platform/handle.h"

#include <windows.h>

namespace platform {

int close_handle(NativeHandle handle) { return CloseHandle(handle) ? 0 : -1; }

}  // namespace platform
