#include "platform/fs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/posix/fifo.h"
#include "support/temp_dir.h"

namespace platform::fs {
namespace {

// What read_file, and a read by name in an opened folder, give for each kind
// of thing under a file's name. A FIFO, or a link to one, would block a plain
// open until a writer came; it is refused at once, as is a device.
TEST(ReadFile, ReadsOnlyRegularFiles) {
  testing_support::TempDir dir;
  const std::string large(300'000, 'x');
  ASSERT_TRUE(write_file(dir / "plain", "content"));
  ASSERT_TRUE(write_file(dir / "empty", ""));
  ASSERT_TRUE(write_file(dir / "large", large));
  ASSERT_TRUE(testing_support::make_fifo(dir / "fifo"));
  ASSERT_TRUE(create_dirs(dir / "folder"));
  std::filesystem::create_symlink(dir / "plain", dir / "link-to-plain");
  std::filesystem::create_symlink(dir / "fifo", dir / "link-to-fifo");

  struct Case {
    Path path;
    std::optional<std::string> content;  // nothing: refused
    std::optional<IoKind> kind;          // the kind of the refusal, when it matters
  };
  const Case cases[] = {
      {dir / "plain", "content", {}},
      {dir / "empty", "", {}},
      {dir / "large", large, {}},
      {dir / "link-to-plain", "content", {}},
      {dir / "missing", {}, IoKind::NotFound},
      {dir / "folder", {}, {}},
      {dir / "fifo", {}, IoKind::InvalidInput},
      {dir / "link-to-fifo", {}, IoKind::InvalidInput},
      {"/dev/null", {}, IoKind::InvalidInput},
  };
  auto folder = Folder::open(dir.path());
  ASSERT_TRUE(folder.has_value());
  for (const Case& c : cases) {
    for (const bool by_name : {false, true}) {
      if (by_name && c.path.parent_path() != dir.path()) continue;
      SCOPED_TRACE(c.path.string() + (by_name ? " by name" : ""));
      auto read = testing_support::call_without_hanging(
          [&] { return by_name ? folder->read(c.path.filename().string()) : read_file(c.path); }, {dir / "fifo"});
      ASSERT_EQ(read.has_value(), c.content.has_value()) << (read ? "" : read.error().text());
      if (read) {
        EXPECT_EQ(*read, *c.content);
      } else if (c.kind) {
        EXPECT_EQ(read.error().kind, *c.kind) << read.error().text();
      }
    }
  }
}

}  // namespace
}  // namespace platform::fs
