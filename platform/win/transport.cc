// The client side of a local connection on Windows: opening a named pipe by
// its name. The pipe is opened for overlapped I/O, and with identification
// level only: the server may learn who the client is, never act as it.

#include "platform/transport.h"

#include "win.h"

namespace platform::transport {

std::expected<OwnedHandle, ConnectFailure> open_pipe(const std::filesystem::path& path) {
  // Read and write data, read attributes, read the owner (READ_CONTROL, for
  // the check of who made the pipe) and synchronize.
  constexpr DWORD kAccess = FILE_READ_DATA | FILE_WRITE_DATA | FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE;
  HANDLE pipe = CreateFileW(path.c_str(), kAccess, 0, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    // Every instance of the pipe is taken: worth another try shortly.
    return std::unexpected(
        ConnectFailure{error == ERROR_PIPE_BUSY, io_error_from_win32(error, "open the pipe " + win::path_text(path))});
  }
  return OwnedHandle(pipe);
}

}  // namespace platform::transport
