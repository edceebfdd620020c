#include "platform/io_error.h"
#include "platform/win/io_error.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "support/win/system_message.h"

namespace platform {
namespace {

TEST(WindowsErrors, KindCodeAndTextOfASystemError) {
  struct Case {
    DWORD code;
    IoKind kind;
  };
  const Case cases[] = {
      {ERROR_FILE_NOT_FOUND, IoKind::NotFound},       {ERROR_PATH_NOT_FOUND, IoKind::NotFound},
      {ERROR_ACCESS_DENIED, IoKind::PermissionDenied}, {ERROR_SHARING_VIOLATION, IoKind::PermissionDenied},
      {ERROR_ALREADY_EXISTS, IoKind::AlreadyExists},  {ERROR_FILE_EXISTS, IoKind::AlreadyExists},
      {ERROR_INVALID_PARAMETER, IoKind::InvalidInput}, {ERROR_INVALID_NAME, IoKind::InvalidInput},
      {ERROR_INVALID_DATA, IoKind::InvalidData},      {ERROR_OPERATION_ABORTED, IoKind::Interrupted},
      {WAIT_TIMEOUT, IoKind::TimedOut},               {ERROR_SEM_TIMEOUT, IoKind::TimedOut},
      {ERROR_BROKEN_PIPE, IoKind::UnexpectedEof},     {ERROR_HANDLE_EOF, IoKind::UnexpectedEof},
      {ERROR_NOT_ENOUGH_MEMORY, IoKind::Other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const IoError e = io_error_from_win32(c.code, "open state.json");
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.code, static_cast<int>(c.code));
    // The context, then the system's own words unchanged but for the line
    // end ("error N" for a code it has no words for, as Wine has none for
    // some), then the code.
    std::string words = testing_support::system_message(c.code);
    if (words.empty()) words = "error " + std::to_string(c.code);
    EXPECT_EQ(e.message, "open state.json: " + words);
    EXPECT_EQ(e.text(), e.message + " (os error " + std::to_string(c.code) + ")");
  }
}

TEST(WindowsErrors, ACodeTheSystemHasNoTextForStillReadsAsText) {
  const IoError e = io_error_from_win32(0x2FFFFFFF);
  EXPECT_EQ(e.kind, IoKind::Other);
  EXPECT_FALSE(e.message.empty());
}

}  // namespace
}  // namespace platform
