#pragma once
// What the Windows half of the platform library shares: text conversion
// between UTF-8 and the system's UTF-16, an owned kernel handle, and errors
// from GetLastError.

#include <windows.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/io_error.h"
#include "platform/win/io_error.h"

namespace platform::win {

/// UTF-16 of UTF-8 text; invalid bytes become U+FFFD.
std::wstring widen(std::string_view utf8);

/// UTF-8 of UTF-16 text; unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view utf16);

/// UTF-8 of UTF-16 text, none when it holds an unpaired surrogate.
std::optional<std::string> narrow_exact(std::wstring_view utf16);

/// A path as UTF-8, for messages.
inline std::string path_text(const std::filesystem::path& path) { return narrow(path.native()); }

/// The error GetLastError reports now, with `context` before its text.
IoError last_error(std::string_view context);

/// The error GetLastError reports now, as "<what> <path>: <text>".
inline std::unexpected<IoError> fail(std::string_view what, const std::filesystem::path& path) {
  const DWORD code = GetLastError();  // before building the text can touch it
  return std::unexpected(io_error_from_win32(code, std::string(what) + " " + path_text(path)));
}

/// A kernel handle, closed when it goes. Holds INVALID_HANDLE_VALUE when
/// empty (what CreateFileW gives on failure).
class OwnedHandle {
 public:
  OwnedHandle() = default;
  explicit OwnedHandle(HANDLE handle) : handle_(handle) {}
  OwnedHandle(OwnedHandle&& other) noexcept : handle_(std::exchange(other.handle_, INVALID_HANDLE_VALUE)) {}
  OwnedHandle& operator=(OwnedHandle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, INVALID_HANDLE_VALUE);
    }
    return *this;
  }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() { reset(); }

  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
  HANDLE release() { return std::exchange(handle_, INVALID_HANDLE_VALUE); }
  /// Closes the handle; false (with GetLastError set) when closing failed.
  bool close() {
    if (!valid()) return true;
    return CloseHandle(release()) != 0;
  }

 private:
  void reset() {
    if (valid()) CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
  }
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

/// Writes all of `bytes` to `handle`; a write that takes nothing fails.
std::expected<void, IoError> write_all(HANDLE handle, std::string_view bytes, std::string_view what);

/// Opens the folder at `path` itself: a reparse point there (a junction or a
/// symbolic link) is opened as such, never followed, and refused with
/// PermissionDenied; anything but a folder gives InvalidInput. The handle may
/// read the folder's attributes and security.
std::expected<OwnedHandle, IoError> open_folder(const std::filesystem::path& path);

}  // namespace platform::win
