#include "platform/std_streams.h"

#include <algorithm>

#include "win.h"

namespace platform {

std::expected<std::size_t, IoError> read_stdin(std::span<char> into) {
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(into.size(), 1u << 30));
  for (;;) {
    DWORD n = 0;
    if (ReadFile(GetStdHandle(STD_INPUT_HANDLE), into.data(), want, &n, nullptr)) {
      // A zero-byte read on a pipe is a zero-length message, not the end.
      if (n == 0 && GetFileType(GetStdHandle(STD_INPUT_HANDLE)) == FILE_TYPE_PIPE) continue;
      return n;
    }
    const DWORD err = GetLastError();
    // The writer of a pipe closed it, or a file ended: the input has ended.
    if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) return 0;
    return std::unexpected(io_error_from_win32(err, "read standard input"));
  }
}

std::expected<void, IoError> write_stdout(std::string_view bytes) {
  return win::write_all(GetStdHandle(STD_OUTPUT_HANDLE), bytes, "write standard output");
}

void write_stderr(std::string_view bytes) {
  (void)win::write_all(GetStdHandle(STD_ERROR_HANDLE), bytes, "write standard error");
}

// Windows has no signal for a write to a pipe without a reader: the write
// fails with an error already.
void ignore_broken_pipe() {}

}  // namespace platform
