#include "platform/log_file.h"

#include <io.h>
#include <fcntl.h>

#include <utility>

#include "win.h"

// The log's handle is kept as a C runtime descriptor over the system handle,
// which is what LogFile holds on every platform.
namespace platform::log_file {

LogFile::LogFile(LogFile&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

LogFile& LogFile::operator=(LogFile&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::_close(handle_);
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

LogFile::~LogFile() {
  if (handle_ >= 0) ::_close(handle_);
}

std::expected<void, IoError> LogFile::append(std::string_view bytes) {
  if (handle_ < 0) return std::unexpected(io_error(IoKind::InvalidInput, "the log is not open"));
  const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(handle_));
  return win::write_all(handle, bytes, "write the log");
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
  const int descriptor = ::_open_osfhandle(reinterpret_cast<intptr_t>(file.get()), _O_APPEND | _O_BINARY);
  if (descriptor < 0) return std::unexpected(io_error(IoKind::Other, "open " + win::path_text(path) + ": no descriptor left"));
  file.release();
  return LogFile(descriptor);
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
