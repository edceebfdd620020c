// The default session name from a Windows folder whose last component is not
// Unicode text (an unpaired surrogate, which Windows file names may hold):
// there is no component, and the tool's name is taken. Reading it as UTF-8
// through the library's conversion threw, and the program ended.

#include "mcp/args.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace mcp {
namespace {

using bridge::records::Tool;

TEST(McpDefaultsOnWindows, AFolderNameThatIsNotUnicodeTextGivesTheToolsName) {
  struct Case {
    std::wstring folder;
    std::string name;
  };
  const Case cases[] = {
      {L"C:\\work\\my project", "my project"},
      {L"C:\\work\\\u041f\u0451\u0442\u0440", "\xd0\x9f\xd1\x91\xd1\x82\xd1\x80"},  // Cyrillic, as typed
      {L"C:\\work\\ab\xD800", "codex"},        // a high surrogate alone
      {L"C:\\work\\\xDC00x", "codex"},         // a low surrogate alone
      {L"C:\\work\\\xDBFF\xDFFF", "codex"},    // a pair, U+10FFFF: no letter or digit
      {L"C:\\", "codex"},                      // a root has no last component
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.name));
    EXPECT_EQ(session_name_in(std::filesystem::path(c.folder), Tool::Codex), c.name);
  }
}

}  // namespace
}  // namespace mcp
