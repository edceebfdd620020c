/*
 * Checks the mcp command-line parser, the session name it derives from a folder, and the data
 * folder it takes from the environment. parse_args reads options left to right and returns the
 * first error as text. The defaults fall back to the tool's name or to "./Mirelot" when nothing
 * usable is found.
 */
#include "mcp/args.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/scoped_env.h"

namespace mcp {
namespace {

using bridge::records::Tool;

// A repeated option takes its last value, and tool names match in any case. The first error ends
// parsing, so "nope" fails in either order. In "--name --tool Codex" the name is "--tool" and
// "Codex" is then unknown. Without --tool, an invalid name still reports the missing tool, so that
// check comes first.
TEST(McpParseArgs, TakesOptionsInOrderAndStopsAtTheFirstError) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // empty: parsed
    std::string name = {};
    Tool tool = Tool::Claude;
  };
  const Case cases[] = {
      {{}, "--tool is required"},
      {{"--help"}, "Unknown option: --help"},
      {{"--tool", "Claude", "--relay"}, "Unknown option: --relay"},
      {{"--tool", "CLAUDE", "--name", "a"}, "", "a", Tool::Claude},
      {{"--tool", "antiGravity", "--name", "a"}, "", "a", Tool::Antigravity},
      {{"--tool", "Claude", "--tool", "nope"}, "Unknown tool: nope"},
      {{"--tool", "nope", "--tool", "Claude"}, "Unknown tool: nope"},
      {{"--tool", ""}, "Unknown tool: "},
      {{"--tool", "Codex", "--name"}, "--name needs a value"},
      {{"--tool"}, "--tool needs a value"},
      {{"--tool", "Codex", "--data-dir"}, "--data-dir needs a value"},
      {{"--name", "--tool", "Codex"}, "Unknown option: Codex"},
      {{"--tool", "Codex", "--name", "a", "--name", "b"}, "", "b", Tool::Codex},
      {{"--tool", "Codex", "--name", "bad/name"}, "Not a usable session name: bad/name"},
      {{"--tool", "Codex", "--name", " padded"}, "Not a usable session name:  padded"},
      {{"--name", "bad/name"}, "--tool is required"},
      {{"--tool", "Cursor", "--name", "my project"}, "", "my project", Tool::Cursor},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::PrintToString(k.args));
    auto r = parse_args(k.args);
    if (k.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->name, k.name);
      EXPECT_EQ(r->tool, k.tool);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), k.error);
    }
  }
  // The value after --data-dir is taken as it is, even when it starts with "--".
  const std::vector<std::string> with_dir{"--tool", "Codex", "--data-dir", "--odd"};
  EXPECT_EQ(parse_args(with_dir)->data_dir, std::filesystem::path("--odd"));
}

// Spaces are kept, a multibyte character is dropped and '!' becomes '_'. A name left unusable,
// such as "+++", an empty folder, no folder or invalid UTF-8, gives the tool's name in lowercase.
TEST(McpDefaults, SessionNameFromTheFolderElseTheTool) {
  EXPECT_EQ(session_name_for_folder("my project", Tool::Codex), "my project");
  EXPECT_EQ(session_name_for_folder("a\xe2\x80\x8b" "b!", Tool::Codex), "ab_");
  EXPECT_EQ(session_name_for_folder("+++", Tool::Codex), "codex");
  EXPECT_EQ(session_name_for_folder("", Tool::Antigravity), "antigravity");
  EXPECT_EQ(session_name_for_folder(std::nullopt, Tool::Claude), "claude");
  EXPECT_EQ(session_name_for_folder("\xff", Tool::Cursor), "cursor");
}

using testing_support::ScopedEnv;

// The variables are read in order: LOCALAPPDATA first (unset in every case here), then
// XDG_DATA_HOME, then HOME. With none set, the folder is relative to the working directory.
TEST(McpDefaults, DataFolderUnderTheFirstVariableThatIsSet) {
  {
    ScopedEnv env({{"LOCALAPPDATA", std::nullopt}, {"XDG_DATA_HOME", std::nullopt}, {"HOME", "/home/u"}});
    EXPECT_EQ(default_data_dir(), std::filesystem::path("/home/u/Mirelot"));
  }
  {
    ScopedEnv env({{"LOCALAPPDATA", std::nullopt}, {"XDG_DATA_HOME", "/x/data"}, {"HOME", "/home/u"}});
    EXPECT_EQ(default_data_dir(), std::filesystem::path("/x/data/Mirelot"));
  }
  {
    ScopedEnv env({{"LOCALAPPDATA", std::nullopt}, {"XDG_DATA_HOME", std::nullopt}, {"HOME", std::nullopt}});
    EXPECT_EQ(default_data_dir(), std::filesystem::path("./Mirelot"));
  }
}

}  // namespace
}  // namespace mcp
