/*
 * Turns a Windows system error code into an IoError carrying a portable kind, the raw code and a
 * readable message. The kind comes from a fixed table of codes, and the message is the system's
 * own text, optionally after a caller's context. io_error_from_system routes plain int codes
 * through the same path.
 */
#include "platform/io_error.h"

#include "win.h"

namespace platform {

namespace {

// Codes not listed fall to Other, so an unfamiliar code still yields an error, just without a
// specific kind.
IoKind kind_of_win32(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_MOD_NOT_FOUND:
      return IoKind::NotFound;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
    case ERROR_PRIVILEGE_NOT_HELD:
    case ERROR_CANT_ACCESS_FILE:
      return IoKind::PermissionDenied;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
    case ERROR_PIPE_BUSY:
      return IoKind::AlreadyExists;
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_DIRECTORY:
    case ERROR_INVALID_HANDLE:
      return IoKind::InvalidInput;
    case ERROR_INVALID_DATA:
    case ERROR_UNSUPPORTED_TYPE:
    case ERROR_NO_UNICODE_TRANSLATION:
      return IoKind::InvalidData;
    case ERROR_OPERATION_ABORTED:
      return IoKind::Interrupted;
    case WAIT_TIMEOUT:
    case ERROR_SEM_TIMEOUT:
    case ERROR_TIMEOUT:
      return IoKind::TimedOut;
    case ERROR_HANDLE_EOF:
    case ERROR_BROKEN_PIPE:
      return IoKind::UnexpectedEof;
    default:
      return IoKind::Other;
  }
}

// The system's text for `code` in English where the system has it, as the
// system words it, its final full stop included, without the line end it
// ends with (nothing else is cut); "error <code>" when it has none.
std::string win32_text(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  DWORD n = FormatMessageW(flags, nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                           reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (n == 0) {
    // Language 0 lets the system choose its own language when it has no US English text for the
    // code.
    n = FormatMessageW(flags, nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  }
  // When both calls fail, n is 0 and buffer stays null, so the text is empty and the "error
  // <code>" fallback below applies.
  std::wstring_view text(buffer == nullptr ? L"" : buffer, n);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r')) {
    text.remove_suffix(1);
  }
  std::string out = win::narrow(text);
  // Freed only after narrowing, since the view still points into this system-allocated buffer.
  if (buffer != nullptr) LocalFree(buffer);
  if (out.empty()) out = "error " + std::to_string(code);
  return out;
}

// For example, context "open settings" with "Access is denied." gives "open settings: Access is
// denied."; an empty context returns the text unchanged.
std::string with_context(std::string_view context, std::string text) {
  if (context.empty()) return text;
  std::string message(context);
  message.append(": ");
  message.append(text);
  return message;
}

}  // namespace

IoError io_error_from_win32(std::uint32_t code, std::string_view context) {
  return IoError{kind_of_win32(code), static_cast<int>(code), with_context(context, win32_text(code))};
}

// The int is reinterpreted as the unsigned Win32 code, and io_error_from_win32 casts it back, so
// the stored code equals the int passed in.
IoError io_error_from_system(int code, std::string_view context) {
  return io_error_from_win32(static_cast<std::uint32_t>(code), context);
}

}  // namespace platform
