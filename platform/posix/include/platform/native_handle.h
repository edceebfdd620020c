#pragma once
// A handle of the operating system on Linux: a file descriptor.

namespace platform {

using NativeHandle = int;
inline constexpr NativeHandle kNoHandle = -1;

}  // namespace platform
