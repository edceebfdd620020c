#include "platform/std_streams.h"

#include <algorithm>
#include <string>

#include "platform/unicode.h"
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

namespace {

// UTF-16 units a console takes in one write; a surrogate pair is never cut.
constexpr std::size_t kConsoleChunk = 8192;

// Writes UTF-8 text to `handle`. A console is given the text as UTF-16,
// which it shows whatever its code page (ill-formed bytes as U+FFFD, so a
// stray byte cannot take the rest of the line with it); a pipe or a file
// takes the bytes unchanged. Each call converts its own text, so callers
// pass whole lines.
std::expected<void, IoError> write_text(HANDLE handle, std::string_view bytes, std::string_view what) {
  DWORD mode = 0;
  if (!GetConsoleMode(handle, &mode)) return win::write_all(handle, bytes, what);
  const std::u16string text = unicode::to_utf16(bytes);
  std::u16string_view left(text);
  while (!left.empty()) {
    std::size_t chunk = std::min(left.size(), kConsoleChunk);
    if (chunk < left.size() && left[chunk - 1] >= 0xD800 && left[chunk - 1] <= 0xDBFF) --chunk;
    DWORD written = 0;
    if (!WriteConsoleW(handle, left.data(), static_cast<DWORD>(chunk), &written, nullptr)) {
      return std::unexpected(win::last_error(what));
    }
    if (written == 0) return std::unexpected(io_error(IoKind::Other, std::string(what) + ": nothing was written"));
    left.remove_prefix(written);
  }
  return {};
}

}  // namespace

std::expected<void, IoError> write_stdout(std::string_view bytes) {
  return write_text(GetStdHandle(STD_OUTPUT_HANDLE), bytes, "write standard output");
}

void write_stderr(std::string_view bytes) {
  (void)write_text(GetStdHandle(STD_ERROR_HANDLE), bytes, "write standard error");
}

// Windows has no signal for a write to a pipe without a reader: the write
// fails with an error already.
void ignore_broken_pipe() {}

}  // namespace platform
