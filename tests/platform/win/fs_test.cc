/*
 * Exercises the Windows file functions of platform::fs, each test in a fresh temporary folder. It
 * covers whole-file writes through replace_file, folder listings, the IoKind each failure carries,
 * and the two renames. Results are read through their boolean test, value() and error(), whose
 * kind, code and text() the failure cases inspect.
 */
#include "platform/fs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace platform::fs {
namespace {

namespace fs = platform::fs;

TEST(WindowsFiles, ReplaceFileSwapsTheWholeContentThroughItsTemporaryFile) {
  testing_support::TempDir dir;
  const Path target = dir / "state.json";
  const Path temp = dir / "state.tmp";
  // replace_file writes into the temporary path and moves it over the target, so the target holds
  // exactly "first".
  ASSERT_TRUE(replace_file(target, temp, "first"));
  EXPECT_EQ(read_file(target).value(), "first");
  // A stale temporary file from an earlier crash is replaced, not appended to.
  ASSERT_TRUE(write_file(temp, "stale content that is longer"));
  ASSERT_TRUE(replace_file(target, temp, "second"));
  EXPECT_EQ(read_file(target).value(), "second");
  // The temporary file does not outlive a successful replace.
  EXPECT_FALSE(fs::exists(temp));
}

TEST(WindowsFiles, ReplaceFileIntoAMissingFolderLeavesNothing) {
  testing_support::TempDir dir;
  // Both paths lie in a folder that does not exist, so the write fails at its first step.
  auto replaced = replace_file(dir / "missing" / "state.json", dir / "missing" / "state.tmp", "x");
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().kind, IoKind::NotFound);
  // The failure keeps the system's nonzero code beside its kind.
  EXPECT_NE(replaced.error().code, 0);
}

TEST(WindowsFiles, ListingNamesFilesAndFoldersInUtf8) {
  testing_support::TempDir dir;
  ASSERT_TRUE(write_file(dir / "a.json", "{}"));
  // A non-ASCII name made from a UTF-8 path must come back as the same UTF-8 bytes.
  ASSERT_TRUE(write_file(dir / std::filesystem::path(u8"caf\u00e9.json"), "{}"));
  ASSERT_TRUE(create_dirs(dir / "inbox" / "deeper"));
  auto entries = list_dir(dir.path());
  ASSERT_TRUE(entries) << entries.error().text();
  // The listing order is not relied on, so entries are sorted by name first.
  std::sort(entries->begin(), entries->end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  // Three entries means no dot entries, and the nested deeper folder is not listed from the top.
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0].name, "a.json");
  EXPECT_TRUE((*entries)[0].regular);
  EXPECT_EQ((*entries)[1].name, "caf\xc3\xa9.json");
  EXPECT_TRUE((*entries)[1].regular);
  EXPECT_EQ((*entries)[2].name, "inbox");
  EXPECT_FALSE((*entries)[2].regular);

  // An empty folder lists as success with no entries, not as an error.
  auto empty = list_dir(dir / "inbox" / "deeper");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// The error kinds callers act on: a missing file is not a failure to them,
// and a taken name stops a rename that must not replace.
TEST(WindowsFiles, FailuresCarryTheirKinds) {
  testing_support::TempDir dir;
  ASSERT_TRUE(write_file(dir / "from", "1"));
  ASSERT_TRUE(write_file(dir / "to", "2"));
  // The error of a failed call; none when it succeeded.
  auto error_of = [](const auto& result) { return result ? std::optional<IoError>() : result.error(); };
  struct Case {
    const char* what;
    std::optional<IoError> error;
    IoKind kind;
  };
  // Each call runs while the table is built, and its error, if any, is kept beside the kind
  // expected.
  const Case cases[] = {
      {"read a missing file", error_of(read_file(dir / "nothing")), IoKind::NotFound},
      {"remove a missing file", error_of(remove_file(dir / "nothing")), IoKind::NotFound},
      {"list a missing folder", error_of(list_dir(dir / "nothing")), IoKind::NotFound},
      {"rename onto a taken name", error_of(rename_new(dir / "from", dir / "to")), IoKind::AlreadyExists},
      {"create a folder where a file is", error_of(create_dirs(dir / "from")), IoKind::InvalidInput},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every call must have failed before its kind is read.
    ASSERT_TRUE(c.error);
    EXPECT_EQ(c.error->kind, c.kind) << c.error->text();
  }
  // The refused rename_new left the taken file's content in place.
  EXPECT_EQ(read_file(dir / "to").value(), "2");
  EXPECT_FALSE(read_file(dir.path()));  // a folder is not read as a file
}

TEST(WindowsFiles, RenameReplacesAndRenameNewMovesToAFreeName) {
  testing_support::TempDir dir;
  ASSERT_TRUE(write_file(dir / "a", "1"));
  ASSERT_TRUE(write_file(dir / "b", "2"));
  // rename replaces an existing target, so b now holds a's content.
  ASSERT_TRUE(fs::rename(dir / "a", dir / "b"));
  EXPECT_EQ(read_file(dir / "b").value(), "1");
  // rename_new moves onto a free name, leaving no source behind.
  ASSERT_TRUE(rename_new(dir / "b", dir / "c"));
  EXPECT_FALSE(fs::exists(dir / "b"));
  EXPECT_EQ(read_file(dir / "c").value(), "1");
}

}  // namespace
}  // namespace platform::fs
