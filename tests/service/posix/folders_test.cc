/*
 * Tests how the POSIX data folders are found and prepared. data_root_for and computer_name_for
 * derive the root path and display name from optional inputs. prepare_folders makes the root a
 * closed folder (mode 0700, no access list, not a link) for the given uid. Anything else already
 * at that path is moved whole to a set-aside name built from a random id, and that move is
 * reported as a SetAside. set_aside_line turns that report into the message text.
 * prepare_broker_folder requires a closed root, creates or checks a closed broker subfolder there,
 * and shares its check with check_folder_closed.
 */
#include "service/posix/folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "support/fake_random.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::FakeRandom;
using testing_support::TempDir;

// FakeRandom(0) draws 00 01 02 ... 0f for the first id.
constexpr const char* kFirstSetAside = "Mirelot.set-aside-000102030405060708090a0b0c0d0e0f";

// The test's effective uid is passed as the owner the folders must belong to.
std::uint32_t me() { return static_cast<std::uint32_t>(::geteuid()); }

// lstat reports a link itself rather than its target. The mask keeps the permission and special
// bits only.
unsigned mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(Folders, DataRootAndComputerName) {
  EXPECT_EQ(host::data_root_for(std::nullopt), fs::path("/var/lib/mirelot"));
  EXPECT_EQ(host::data_root_for("/srv/data"), fs::path("/srv/data/Mirelot"));
  EXPECT_EQ(host::data_root_for(""), fs::path("Mirelot"));

  EXPECT_EQ(host::computer_name_for("desk"), "desk");
  EXPECT_EQ(host::computer_name_for(""), "");
  // A missing name or bytes that are not valid text fall back to the default, while an empty name
  // stays empty.
  EXPECT_EQ(host::computer_name_for(std::nullopt), "This computer");
  EXPECT_EQ(host::computer_name_for(std::string("bad\xff")), "This computer");
}

TEST(Folders, PrepareCreatesAClosedRootAndLeavesItAloneAfterwards) {
  TempDir dir;
  const fs::path root = dir / "Mirelot";
  FakeRandom random;
  // Nothing was set aside either time.
  EXPECT_EQ(host::prepare_folders(root, me(), random), std::nullopt);
  EXPECT_EQ(mode_of(root), 0700u);
  std::ofstream(root / "kept") << "x";
  EXPECT_EQ(host::prepare_folders(root, me(), random), std::nullopt);
  EXPECT_TRUE(fs::exists(root / "kept"));
  // A closed root needs no set-aside name, so no random bytes are drawn.
  EXPECT_EQ(random.calls(), 0);
  // Only the root exists in the parent, so nothing was moved beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 1);
}

// Whatever is at the root's path and is not a closed folder is moved aside
// whole, and a new empty root is made in its place.
TEST(Folders, PrepareSetsAnythingNotClosedAside) {
  struct Case {
    const char* name;
    void (*make)(const fs::path& root, const fs::path& dir);
  };
  const Case cases[] = {
      {"open to others", [](const fs::path& root, const fs::path&) {
         fs::create_directory(root);
         fs::permissions(root, fs::perms(0755));
       }},
      {"a default access list", [](const fs::path& root, const fs::path&) {
         fs::create_directory(root);
         fs::permissions(root, fs::perms(0700));
         // A default access list disqualifies the root even at mode 0700. This step needs the
         // setfacl tool.
         ASSERT_EQ(std::system(("setfacl -d -m u::rwx '" + root.string() + "'").c_str()), 0);
       }},
      {"a link to a closed folder", [](const fs::path& root, const fs::path& dir) {
         fs::create_directory(dir / "target");
         fs::permissions(dir / "target", fs::perms(0700));
         // A link counts as not closed even when its target is, because the root must be a folder
         // itself.
         fs::create_directory_symlink(dir / "target", root);
       }},
      {"a dangling link", [](const fs::path& root, const fs::path& dir) {
         fs::create_directory_symlink(dir / "missing", root);
       }},
      {"a file", [](const fs::path& root, const fs::path&) { std::ofstream(root) << "x"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path root = dir / "Mirelot";
    c.make(root, dir.path());
    // Noted before preparing, since the root is replaced.
    const bool was_link = fs::is_symlink(root);
    FakeRandom random;
    auto prepared = host::prepare_folders(root, me(), random);
    ASSERT_TRUE(prepared);
    // symlink_status makes sure the new root is a real folder and not a link.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(root)));
    EXPECT_EQ(mode_of(root), 0700u);
    EXPECT_TRUE(fs::is_empty(root));
    const fs::path aside = dir / kFirstSetAside;
    // The caller learns where it went, and that it was found open.
    ASSERT_TRUE(*prepared);
    EXPECT_EQ((*prepared)->folder, aside);
    // No examination error is given: the old root was examined and found open.
    EXPECT_EQ((*prepared)->unexamined, std::nullopt);
    EXPECT_EQ(fs::is_symlink(aside), was_link);
    EXPECT_TRUE(fs::exists(fs::symlink_status(aside)));
    // A link's target is never touched.
    EXPECT_EQ(fs::exists(dir / "target"), std::string_view(c.name) == "a link to a closed folder");
  }
}

TEST(Folders, EachOpenRootMakesOneMoreSetAsideFolder) {
  TempDir dir;
  const fs::path root = dir / "Mirelot";
  FakeRandom random;
  for (int i = 0; i < 2; ++i) {
    fs::create_directories(root);
    fs::permissions(root, fs::perms(0750));
    // Each set-aside draws a fresh id, so the second open root gets a different name from the
    // first.
    ASSERT_TRUE(host::prepare_folders(root, me(), random));
  }
  EXPECT_TRUE(fs::exists(dir / kFirstSetAside));
  EXPECT_TRUE(fs::exists(dir / "Mirelot.set-aside-101112131415161718191a1b1c1d1e1f"));
}

TEST(Folders, PrepareFailures) {
  TempDir dir;
  FakeRandom random;
  // The parent folder is missing: the creation's error, shown as the
  // system's message and code alone.
  auto missing = host::prepare_folders(dir / "none" / "Mirelot", me(), random);
  ASSERT_FALSE(missing);
  // The error carries no step name, only the system's text and code.
  EXPECT_EQ(missing.error().kind, platform::IoKind::NotFound);
  EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");

  // The random source fails: the open root stays where it is.
  const fs::path root = dir / "Mirelot";
  fs::create_directory(root);
  fs::permissions(root, fs::perms(0777));
  random.fail_with(platform::io_error_from_errno(38, "random source"));
  auto no_id = host::prepare_folders(root, me(), random);
  ASSERT_FALSE(no_id);
  EXPECT_EQ(no_id.error().text(), "OS Error: 38");
  // When the id cannot be drawn, the root is neither moved nor changed.
  EXPECT_EQ(mode_of(root), 0777u);
}

// The line `--prepare-folders` writes after setting a root aside names both
// folders and why the old one went.
TEST(Folders, TheSetAsideLineSaysWhereAndWhy) {
  const fs::path root = "/var/lib/mirelot";
  const fs::path aside = std::string("/var/lib/") + kFirstSetAside;
  // With no examination error, the line says the folder was open. The last argument names the
  // account accepted besides root.
  EXPECT_EQ(host::set_aside_line(root, host::SetAside{aside, std::nullopt}, "mirelot"),
            "The data folder /var/lib/mirelot was open to others (closed means a folder, not a link, owned by root "
            "or mirelot, with no group or other permissions and no access list): it was set aside as "
            "/var/lib/Mirelot.set-aside-000102030405060708090a0b0c0d0e0f and an empty one was made in its place\n");
  // With an examination error, the line says the folder could not be examined and quotes that
  // error.
  EXPECT_EQ(host::set_aside_line(root, host::SetAside{aside, platform::io_error_from_errno(13, "stat")}, "mirelot"),
            "The data folder /var/lib/mirelot could not be examined (stat: Permission denied (os error 13)): it was "
            "set aside as /var/lib/Mirelot.set-aside-000102030405060708090a0b0c0d0e0f and an empty one was made in "
            "its place\n");
}

TEST(Folders, BrokerFolderNeedsClosedFolders) {
  TempDir dir;
  const fs::path root = dir / "Mirelot";

  // A missing root is an error here; this call does not create it.
  auto absent = host::prepare_broker_folder(root, me());
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().kind, platform::IoKind::NotFound);

  fs::create_directory(root);
  // Even execute-only access for others makes the root open, and the broker folder is not made.
  fs::permissions(root, fs::perms(0711));
  auto open_root = host::prepare_broker_folder(root, me());
  ASSERT_FALSE(open_root);
  EXPECT_EQ(open_root.error().kind, platform::IoKind::PermissionDenied);
  EXPECT_EQ(open_root.error().message, "the root folder is open to someone else");
  EXPECT_FALSE(fs::exists(root / "broker"));

  fs::permissions(root, fs::perms(0700));
  auto made = host::prepare_broker_folder(root, me());
  ASSERT_TRUE(made) << made.error().text();
  // On success the call returns the broker folder's path under the root.
  EXPECT_EQ(*made, root / "broker");
  EXPECT_EQ(mode_of(*made), 0700u);
  EXPECT_TRUE(host::check_folder_closed(*made, me()));

  // The broker folder may carry a default list; the root may not.
  ASSERT_EQ(std::system(("setfacl -d -m u::rwx '" + made->string() + "'").c_str()), 0);
  EXPECT_TRUE(host::prepare_broker_folder(root, me()));

  // Group read access on the broker folder fails both this call and the direct check, with the
  // same message.
  fs::permissions(*made, fs::perms(0750));
  auto open_broker = host::prepare_broker_folder(root, me());
  ASSERT_FALSE(open_broker);
  EXPECT_EQ(open_broker.error().message, "a folder is open to someone else");
  auto checked = host::check_folder_closed(*made, me());
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().kind, platform::IoKind::PermissionDenied);
  EXPECT_EQ(checked.error().message, "a folder is open to someone else");
}

}  // namespace
