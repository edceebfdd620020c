/*
 * Converts between UTF-8 and UTF-16, turns the thread's last error into an IoError, writes whole
 * buffers to a handle, and opens a folder without following a reparse point. Each converter sizes
 * its buffer with a first API call, then converts into it.
 */
#include "win.h"

#include <climits>

namespace platform::win {

std::wstring widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  // The API takes an int length, so longer input is cut at INT_MAX.
  const int size = static_cast<int>(std::min<std::size_t>(utf8.size(), INT_MAX));
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  // If sizing fails, n is 0 and the result is empty. With flags 0, ill-formed bytes become U+FFFD
  // rather than failing.
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, out.data(), n);
  return out;
}

namespace {

std::optional<std::string> to_utf8(std::wstring_view utf16, DWORD flags) {
  if (utf16.empty()) return std::string();
  const int size = static_cast<int>(std::min<std::size_t>(utf16.size(), INT_MAX));
  const int n = WideCharToMultiByte(CP_UTF8, flags, utf16.data(), size, nullptr, 0, nullptr, nullptr);
  // With WC_ERR_INVALID_CHARS, an unpaired surrogate fails here. narrow turns that failure into an
  // empty string and narrow_exact into nullopt.
  if (n <= 0) return std::nullopt;
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, flags, utf16.data(), size, out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace

std::string narrow(std::wstring_view utf16) { return to_utf8(utf16, 0).value_or(std::string()); }

std::optional<std::string> narrow_exact(std::wstring_view utf16) { return to_utf8(utf16, WC_ERR_INVALID_CHARS); }

IoError last_error(std::string_view context) { return io_error_from_win32(GetLastError(), context); }

std::expected<void, IoError> write_all(HANDLE handle, std::string_view bytes, std::string_view what) {
  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(handle, bytes.data(), chunk, &written, nullptr)) return std::unexpected(last_error(what));
    // A successful write that takes no bytes is an error, so the loop cannot spin.
    if (written == 0) return std::unexpected(io_error(IoKind::Other, std::string(what) + ": nothing was written"));
    bytes.remove_prefix(written);
  }
  return {};
}

std::expected<OwnedHandle, IoError> open_folder(const std::filesystem::path& path) {
  // Backup semantics let a folder be opened at all. Opening the reparse point itself lets the
  // checks below see a link rather than its target.
  OwnedHandle folder(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES | READ_CONTROL,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!folder.valid()) return fail("open folder", path);
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (!GetFileInformationByHandleEx(folder.get(), FileAttributeTagInfo, &info, sizeof info)) {
    return fail("read the attributes of", path);
  }
  if ((info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return std::unexpected(io_error(IoKind::PermissionDenied, path_text(path) + " is a reparse point"));
  }
  if ((info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return std::unexpected(io_error(IoKind::InvalidInput, path_text(path) + " is not a folder"));
  }
  return folder;
}

}  // namespace platform::win
