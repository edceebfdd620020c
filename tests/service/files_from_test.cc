/*
 * Tests the remembered set of files-from names: parse_files_from accepts only a JSON array of
 * strings, possibly wrapped in whitespace, and yields a set holding each name once.
 * write_files_from emits that set sorted as compact JSON with no line end. save_files_from and
 * load_files_from keep it as files-from.json in a given folder. Loading reads a missing or
 * unreadable file as empty, and moves a damaged file to files-from.damaged.
 */
#include "service/files_from.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/fs.h"
#include "support/temp_dir.h"

namespace host {
namespace {

TEST(FilesFrom, ReadTable) {
  struct Case {
    std::string bytes;
    std::optional<FilesFrom> set;  // none: an error
  };
  // Objects, non-string items, null, a missing bracket, trailing text and empty input all count as
  // errors, while the duplicate "A" collapses into one entry.
  const std::vector<Case> cases = {
      {R"(["B","A","A"])", FilesFrom{"A", "B"}},
      {" [ ] \n", FilesFrom{}},
      {R"(["0123-4567-89AB-CDEF-GHJK","anything"])", FilesFrom{"0123-4567-89AB-CDEF-GHJK", "anything"}},
      {R"({"A":"B"})", std::nullopt},
      {R"(["A",1])", std::nullopt},
      {R"(["A",null])", std::nullopt},
      {R"(["A")", std::nullopt},
      {R"(["A"] x)", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto set = parse_files_from(c.bytes);
    // Presence is compared first so the values are dereferenced only when both sides parsed.
    ASSERT_EQ(set.has_value(), c.set.has_value());
    if (set) {
      EXPECT_EQ(*set, *c.set);
    }
  }
}

TEST(FilesFrom, WrittenSortedWithoutLineEnd) {
  EXPECT_EQ(write_files_from({}), "[]");
  EXPECT_EQ(write_files_from({"B", "A", "a\"b"}), R"(["A","B","a\"b"])");
}

TEST(FilesFrom, SavedAndLoaded) {
  testing_support::TempDir dir;
  EXPECT_EQ(load_files_from(dir.path()), FilesFrom{});  // missing

  // Given out of order; the file must hold them sorted.
  save_files_from({"BBBB-0000-0000-0000-0000", "AAAA-0000-0000-0000-0000"}, dir.path());
  auto bytes = platform::fs::read_file(dir / "files-from.json");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, R"(["AAAA-0000-0000-0000-0000","BBBB-0000-0000-0000-0000"])");
  // The save leaves no files-from.tmp behind.
  EXPECT_FALSE(platform::fs::exists(dir / "files-from.tmp"));
  EXPECT_EQ(load_files_from(dir.path()), (FilesFrom{"AAAA-0000-0000-0000-0000", "BBBB-0000-0000-0000-0000"}));
}

// A damaged file reads as nothing remembered, and is kept aside so that the
// next save does not destroy what the person may still want back.
TEST(FilesFrom, DamagedFileReadsEmptyAndIsKept) {
  testing_support::TempDir dir;
  ASSERT_TRUE(platform::fs::write_file(dir / "files-from.json", R"({"not":"a list"})"));
  EXPECT_EQ(load_files_from(dir.path()), FilesFrom{});
  auto kept = platform::fs::read_file(dir / "files-from.damaged");
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, R"({"not":"a list"})");

  // After a damaged file was moved away, a save writes normally and loads back.
  save_files_from({"A"}, dir.path());
  EXPECT_EQ(load_files_from(dir.path()), FilesFrom{"A"});
}

TEST(FilesFrom, UnreadableFileReadsEmpty) {
  testing_support::TempDir dir;
  // A folder at the file's path makes the read fail rather than find no file.
  ASSERT_TRUE(platform::fs::create_dirs(dir / "files-from.json"));  // a folder in its place
  EXPECT_EQ(load_files_from(dir.path()), FilesFrom{});
  // The test only requires that this call returns without an error reaching the caller.
  save_files_from({"A"}, dir.path());  // fails, silently
}

}  // namespace
}  // namespace host
