// The client side of a local connection on Windows: opening a named pipe by
// its name. The pipe is opened for overlapped I/O, and with identification
// level only: the server may learn who the client is, never act as it.

#include "platform/win/transport.h"

#include "win.h"

namespace platform::transport {

std::uint32_t pipe_access(OpenFor purpose) {
  switch (purpose) {
    case OpenFor::OwnerCheck:
      // Read and write data, read attributes, read the owner (READ_CONTROL,
      // for the check of who made the pipe) and synchronize.
      return FILE_READ_DATA | FILE_WRITE_DATA | FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE;
    case OpenFor::ReadWrite:
      return GENERIC_READ | GENERIC_WRITE;
  }
  return GENERIC_READ | GENERIC_WRITE;
}

ConnectFailure pipe_open_failure(std::uint32_t code, const std::filesystem::path& pipe) {
  // Every instance of the pipe is taken: worth another try shortly. Only a
  // refused access is a refusal: a sharing or lock violation says nothing
  // about who may connect.
  return ConnectFailure{code == ERROR_PIPE_BUSY, code == ERROR_ACCESS_DENIED,
                        io_error_from_win32(code, "open the pipe " + win::path_text(pipe))};
}

std::expected<OwnedHandle, ConnectFailure> open_pipe(const std::filesystem::path& path, OpenFor purpose) {
  HANDLE pipe = CreateFileW(path.c_str(), pipe_access(purpose), 0, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) return std::unexpected(pipe_open_failure(GetLastError(), path));
  return OwnedHandle(pipe);
}

}  // namespace platform::transport
