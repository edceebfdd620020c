#include "platform/log_file.h"

#include <utility>

#include "win.h"

namespace platform::log_file {

std::expected<void, IoError> LogFile::append(std::string_view bytes) {
  if (!handle_.valid()) return std::unexpected(io_error(IoKind::InvalidInput, "the log is not open"));
  return win::write_all(static_cast<HANDLE>(handle_.get()), bytes, "write the log");
}

std::expected<LogFile, IoError> open(const std::filesystem::path& path, std::uint64_t limit) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data) &&
      (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0) {
    const std::uint64_t size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    if (size > limit) (void)DeleteFileW(path.c_str());
  }
  // Append-only access: every write goes to the end. A reparse point in the
  // log's place is opened as itself and refused below, never followed.
  win::OwnedHandle file(CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) return win::fail("open", path);
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (!GetFileInformationByHandleEx(file.get(), FileAttributeTagInfo, &info, sizeof info)) {
    return win::fail("read the attributes of", path);
  }
  if ((info.FileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0 ||
      GetFileType(file.get()) != FILE_TYPE_DISK) {
    return std::unexpected(io_error(IoKind::InvalidInput, win::path_text(path) + " is not a regular file"));
  }
  return LogFile(OwnedHandle(file.release()));
}

// The computer's name is the value of COMPUTERNAME; none when it is not set
// or is not valid Unicode. An empty value is returned empty.
std::optional<std::string> host_name() {
  SetLastError(ERROR_SUCCESS);
  const DWORD size = GetEnvironmentVariableW(L"COMPUTERNAME", nullptr, 0);
  if (size == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(size, L'\0');
  const DWORD n = GetEnvironmentVariableW(L"COMPUTERNAME", value.data(), size);
  if (n >= size) return std::nullopt;  // it changed between the two calls
  value.resize(n);
  return win::narrow_exact(value);
}

}  // namespace platform::log_file
