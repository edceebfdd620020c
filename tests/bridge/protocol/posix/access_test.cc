/*
 * Checks the private store folder and the access files on a POSIX file system. open_private
 * creates root/bridge with mode 0700 and its inbox and outbox folders, and tightens a folder
 * others could read. It refuses a symbolic link, or a folder owned by another user, without
 * creating anything inside. write_access writes one JSON file per role holding the endpoint and
 * then the token, replacing an earlier file with mode 0600 and no temporary file left over.
 * remove_access deletes both files and does nothing when they are absent. A walled store, from
 * open, needs the bridge folder to exist already.
 */
#include "bridge/protocol/access.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/fs.h"
#include "support/temp_dir.h"

namespace bridge::store {
namespace {

namespace fs = std::filesystem;

// Masks off the file-type bits, so the permission bits compare directly with octal modes such as
// 0700. lstat reports a symbolic link's own mode rather than its target's.
unsigned mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// A missing file reads as a marker text, so an equality check fails with a visible value rather
// than ending the test.
std::string read(const fs::path& p) { return platform::fs::read_file(p).value_or("<missing>"); }

TEST(OpenPrivate, CreatesThePrivateFolderAndItsMessageFolders) {
  testing_support::TempDir tmp;
  const fs::path root = tmp / "person";
  auto store = open_private(root);
  ASSERT_TRUE(store) << store.error().text();
  EXPECT_EQ(store->root, root);
  EXPECT_EQ(store->dir, root / "bridge");
  EXPECT_EQ(mode_of(root / "bridge"), 0700u);
  EXPECT_TRUE(fs::is_directory(root / "bridge" / "inbox"));
  EXPECT_TRUE(fs::is_directory(root / "bridge" / "outbox"));

  // Opening again finds it private and changes nothing.
  auto again = open_private(root);
  ASSERT_TRUE(again);
  EXPECT_EQ(mode_of(root / "bridge"), 0700u);
}

TEST(OpenPrivate, RepairsAFolderOthersCouldRead) {
  testing_support::TempDir tmp;
  fs::create_directories(tmp / "bridge");
  ::chmod((tmp / "bridge").c_str(), 0755);
  auto store = open_private(tmp.path());
  ASSERT_TRUE(store) << store.error().text();
  EXPECT_EQ(mode_of(tmp / "bridge"), 0700u);
}

TEST(OpenPrivate, RefusesASymbolicLink) {
  testing_support::TempDir tmp;
  // The target stays at 0755, so the checks after the refusal show it was neither tightened nor
  // given message folders.
  fs::create_directories(tmp / "elsewhere");
  ::chmod((tmp / "elsewhere").c_str(), 0755);
  fs::create_directory_symlink(tmp / "elsewhere", tmp / "bridge");
  EXPECT_FALSE(open_private(tmp.path()));
  EXPECT_EQ(mode_of(tmp / "elsewhere"), 0755u);
  EXPECT_FALSE(fs::exists(tmp / "elsewhere" / "inbox"));
}

TEST(OpenPrivate, AFolderOfAnotherUserIsRefused) {
  // Only root can hand a folder to another uid with chown.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder away";
  testing_support::TempDir tmp;
  fs::create_directories(tmp / "bridge");
  ASSERT_EQ(::chown((tmp / "bridge").c_str(), 65534, 65534), 0);
  auto store = open_private(tmp.path());
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().kind, platform::IoKind::PermissionDenied);
  EXPECT_EQ(store.error().message,
            "could not make the bridge folder private: it still holds mode 0700, owner uid 65534");
  EXPECT_FALSE(fs::exists(tmp / "bridge" / "inbox"));
}

TEST(AccessFiles, WriteReplaceAndRemove) {
  testing_support::TempDir tmp;
  auto store = open_private(tmp.path());
  ASSERT_TRUE(store);
  const fs::path session = tmp / "bridge" / "session.json";
  const fs::path control = tmp / "bridge" / "control.json";
  const std::string endpoint = "\\\\.\\pipe\\mirelot-00112233445566778899aabbccddeeff";
  const std::string token(64, 'c');

  ASSERT_TRUE(write_access(*store, protocol::Role::Control, {endpoint, token}));
  // The expected text doubles each backslash of the endpoint, as a JSON string requires.
  EXPECT_EQ(read(control), R"({"endpoint":"\\\\.\\pipe\\mirelot-00112233445566778899aabbccddeeff","token":")" +
                               token + "\"}");
  EXPECT_FALSE(fs::exists(session));

  ASSERT_TRUE(write_access(*store, protocol::Role::Session, {endpoint, "first"}));
  ASSERT_TRUE(write_access(*store, protocol::Role::Session, {endpoint, "second"}));
  EXPECT_EQ(read(session), R"({"endpoint":"\\\\.\\pipe\\mirelot-00112233445566778899aabbccddeeff","token":"second"})");
  // The replacement must not leave its temporary file behind.
  EXPECT_FALSE(fs::exists(tmp / "bridge" / "session.tmp"));
  EXPECT_EQ(mode_of(session), 0600u);

  remove_access(*store);
  EXPECT_FALSE(fs::exists(session));
  EXPECT_FALSE(fs::exists(control));
  remove_access(*store);  // neither file there: nothing happens
}

TEST(AccessFiles, LieInTheBridgeFolderOfAWalledStore) {
  testing_support::TempDir tmp;
  auto store = open(tmp.path());
  ASSERT_TRUE(store);
  // The folder is not created by the write.
  EXPECT_FALSE(write_access(*store, protocol::Role::Session, {"e", "t"}));
  fs::create_directories(tmp / "bridge");
  ASSERT_TRUE(write_access(*store, protocol::Role::Session, {"e", "t"}));
  EXPECT_EQ(read(tmp / "bridge" / "session.json"), R"({"endpoint":"e","token":"t"})");
}

}  // namespace
}  // namespace bridge::store
