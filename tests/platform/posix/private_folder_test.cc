/*
 * Tests check and make_private on a folder made fresh in a temporary directory. Each test sets a
 * mode, an owner or an access list, then reads the verdict and description from check. It then
 * calls make_private and checks again. Symbolic links and missing folders must fail rather than be
 * followed.
 */
#include "platform/private_folder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>

#include "support/temp_dir.h"

namespace platform::private_folder {
namespace {

namespace fs = std::filesystem;

// A POSIX access list in the kernel's extended-attribute form: the owner,
// group and other entries of `mode`, plus one named user with read and
// execute and the mask that lets it through.
std::string acl_with_named_user(unsigned mode, std::uint32_t uid) {
  std::string bytes;
  // put16 and put32 append the value's bytes in the machine's own order; each entry is 8 bytes
  // (tag, permissions, id), so the whole list is 4 + 5 × 8 = 44 bytes.
  auto put16 = [&](std::uint16_t v) { bytes.append(reinterpret_cast<const char*>(&v), 2); };
  auto put32 = [&](std::uint32_t v) { bytes.append(reinterpret_cast<const char*>(&v), 4); };
  auto entry = [&](std::uint16_t tag, std::uint16_t perm, std::uint32_t id) {
    put16(tag);
    put16(perm);
    put32(id);
  };
  put32(2);  // version
  // For mode 0700 the shifts give owner 7, owning group 0 and others 0, so only the named user and
  // mask entries grant anything beyond the owner.
  entry(0x01, (mode >> 6) & 7, 0xFFFFFFFF);  // owner
  entry(0x02, 5, uid);                        // named user
  entry(0x04, (mode >> 3) & 7, 0xFFFFFFFF);  // owning group
  entry(0x10, 5, 0xFFFFFFFF);                 // mask
  entry(0x20, mode & 7, 0xFFFFFFFF);          // others
  return bytes;
}

// Puts an access list on `dir`; false when the file system takes none.
bool set_list(const fs::path& dir, const char* name, const std::string& bytes) {
  if (::setxattr(dir.c_str(), name, bytes.data(), bytes.size(), 0) == 0) return true;
  // Only ENOTSUP counts as a file system without lists; any other errno fails the test, though the
  // caller still gets false and skips.
  EXPECT_EQ(errno, ENOTSUP) << std::strerror(errno);
  return false;
}

// Always creates tmp/bridge, so each TempDir holds one such folder; chmod then sets the exact bits
// asked for, since the mode given to mkdir is filtered by the umask.
fs::path fresh_folder(const testing_support::TempDir& tmp, unsigned mode) {
  const fs::path dir = tmp / "bridge";
  EXPECT_EQ(::mkdir(dir.c_str(), 0700), 0);
  EXPECT_EQ(::chmod(dir.c_str(), mode), 0);
  return dir;
}

TEST(PrivateFolder, ModeOfTheFolder) {
  struct Case {
    unsigned mode;
    bool is_private;
    const char* description;
  };
  // Only exactly 0700 counts as private: a group or other bit, a missing owner write bit or the
  // sticky bit 01000 each make it not private, and make_private must turn every one into a private
  // folder.
  const Case cases[] = {
      {0700, true, "mode 0700"},
      {0750, false, "mode 0750"},
      {0701, false, "mode 0701"},
      {0500, false, "mode 0500"},
      {01700, false, "mode 1700"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    testing_support::TempDir tmp;
    const fs::path dir = fresh_folder(tmp, c.mode);
    auto before = check(dir);
    ASSERT_TRUE(before) << before.error().text();
    EXPECT_EQ(before->is_private, c.is_private);
    // The description is the mode in four octal digits, then the owner's uid, which here is the
    // test's effective uid.
    EXPECT_EQ(before->description, std::string(c.description) + ", owner uid " + std::to_string(::geteuid()));

    ASSERT_TRUE(make_private(dir));
    auto after = check(dir);
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->is_private) << after->description;
  }
}

TEST(PrivateFolder, ExtendedAccessListsAreRemoved) {
  struct Case {
    const char* name;
    const char* words;
  };
  const Case cases[] = {
      {"system.posix_acl_access", ", an extended access list"},
      {"system.posix_acl_default", ", a default access list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir tmp;
    const fs::path dir = fresh_folder(tmp, 0700);
    // The list grants uid 65534 read and execute while the mode stays 0700, so only the list
    // itself can make check report the folder as not private.
    if (!set_list(dir, c.name, acl_with_named_user(0700, 65534))) GTEST_SKIP() << "no access lists here";
    auto before = check(dir);
    ASSERT_TRUE(before) << before.error().text();
    EXPECT_FALSE(before->is_private);
    EXPECT_TRUE(before->description.ends_with(c.words)) << before->description;

    ASSERT_TRUE(make_private(dir));
    auto after = check(dir);
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->is_private) << after->description;
  }
}

TEST(PrivateFolder, SymbolicLinkIsNotFollowed) {
  testing_support::TempDir tmp;
  const fs::path real = fresh_folder(tmp, 0755);
  const fs::path link = tmp / "link";
  // The link points at a 0755 folder; both calls must fail on the link, and the target's mode must
  // still be 0755 afterwards, so neither follows it.
  fs::create_directory_symlink(real, link);
  EXPECT_FALSE(check(link));
  EXPECT_FALSE(make_private(link));
  struct stat st{};
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST(PrivateFolder, MissingFolderIsAnError) {
  testing_support::TempDir tmp;
  auto r = check(tmp / "missing");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoKind::NotFound);
}

// As root the folder is given to uid 65534 with mode 0700; make_private still succeeds, but the
// folder stays not private because its owner is not the effective uid.
TEST(PrivateFolder, AnotherOwnerStaysNotPrivate) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder away";
  testing_support::TempDir tmp;
  const fs::path dir = fresh_folder(tmp, 0700);
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  ASSERT_TRUE(make_private(dir));
  auto after = check(dir);
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->is_private);
  EXPECT_EQ(after->description, "mode 0700, owner uid 65534");
}

}  // namespace
}  // namespace platform::private_folder
