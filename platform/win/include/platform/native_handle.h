#pragma once
// A handle of the operating system on Windows: a HANDLE.

namespace platform {

using NativeHandle = void*;
inline constexpr NativeHandle kNoHandle = nullptr;

}  // namespace platform
