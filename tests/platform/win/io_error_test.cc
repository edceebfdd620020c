#include "platform/io_error.h"
#include "platform/win/io_error.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>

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
    // The context, then the system's own words (never empty), then the code.
    EXPECT_TRUE(e.message.starts_with("open state.json: ")) << e.message;
    EXPECT_GT(e.message.size(), std::string("open state.json: ").size());
    EXPECT_FALSE(e.message.ends_with("\n")) << e.message;
    EXPECT_TRUE(e.text().ends_with(" (os error " + std::to_string(c.code) + ")")) << e.text();
  }
}

TEST(WindowsErrors, ACodeTheSystemHasNoTextForStillReadsAsText) {
  const IoError e = io_error_from_win32(0x2FFFFFFF);
  EXPECT_EQ(e.kind, IoKind::Other);
  EXPECT_FALSE(e.message.empty());
}

}  // namespace
}  // namespace platform
