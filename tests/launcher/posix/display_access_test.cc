#include "platform/posix/display_access.h"

#include <gtest/gtest.h>
#include <sys/xattr.h>

#include "support/posix/display_fixture.h"

namespace platform::display_access {
namespace {

using launcher_tests::FakeDisplay;

constexpr std::uint32_t kWindow = 64999;
constexpr std::uint32_t kOtherUser = 64998;

AclEntry user(std::uint32_t uid, std::uint16_t perm) { return {kUser, perm, uid}; }
AclEntry base(std::uint16_t tag, std::uint16_t perm) { return {tag, perm, kNoId}; }

std::vector<AclEntry> acl_of(const std::filesystem::path& path) {
  auto entries = read_acl(path);
  EXPECT_TRUE(entries.has_value()) << (entries ? "" : entries.error().text());
  return entries.value_or(std::vector<AclEntry>{});
}

void set_acl(const std::filesystem::path& path, const std::vector<AclEntry>& entries) {
  auto value = encode_acl(entries);
  ASSERT_EQ(::lsetxattr(path.c_str(), "system.posix_acl_access", value.data(), value.size(), 0), 0);
}

TEST(DisplayAcl, CodecReadsWhatItWrites) {
  std::vector<AclEntry> entries{base(kUserObj, 7), user(1000, 6), base(kGroupObj, 5), base(kMask, 7),
                                base(kOther, 0)};
  auto value = encode_acl(entries);
  EXPECT_EQ(value.size(), 4u + 8u * entries.size());
  EXPECT_EQ(value.substr(0, 4), std::string("\x02\x00\x00\x00", 4));
  EXPECT_EQ(value.substr(12, 8), std::string("\x02\x00\x06\x00\xe8\x03\x00\x00", 8));
  EXPECT_EQ(parse_acl(value), entries);
  for (std::string bad : {std::string(""), std::string("\x01\x00\x00\x00", 4), value.substr(0, value.size() - 1)}) {
    EXPECT_FALSE(parse_acl(bad).has_value());
  }
}

TEST(DisplayAcl, AddingAUserReplacesItsEntriesAndKeepsTheGroupsRights) {
  // A plain mode: the mask that appears carries the group's rights and the new
  // entry's, so the owning group can do no more than before.
  EXPECT_EQ(with_user(acl_from_mode(0750), kWindow, 6),
            (std::vector<AclEntry>{base(kUserObj, 7), user(kWindow, 6), base(kGroupObj, 5), base(kMask, 7),
                                   base(kOther, 0)}));
  // Earlier entries of the user go; other users stay in id order; an existing
  // mask is widened by the new rights only.
  std::vector<AclEntry> existing{base(kUserObj, 7), user(kWindow, 7), user(kWindow + 1, 4), base(kGroupObj, 0),
                                 base(kMask, 4), base(kOther, 0)};
  EXPECT_EQ(with_user(existing, kWindow, 1),
            (std::vector<AclEntry>{base(kUserObj, 7), user(kWindow, 1), user(kWindow + 1, 4), base(kGroupObj, 0),
                                   base(kMask, 5), base(kOther, 0)}));
  // Taking the user away leaves the others; with none left the mask goes.
  EXPECT_EQ(without_user(with_user(existing, kWindow, 1), kWindow),
            (std::vector<AclEntry>{base(kUserObj, 7), user(kWindow + 1, 4), base(kGroupObj, 0), base(kMask, 5),
                                   base(kOther, 0)}));
  EXPECT_EQ(without_user(with_user(acl_from_mode(0700), kWindow, 1), kWindow), acl_from_mode(0700));
  EXPECT_EQ(without_user(acl_from_mode(0700), kWindow), acl_from_mode(0700));
}

TEST(DisplayAcl, GrantAddsOneEntryOnFolderAndSocketAndRevokeTakesThemBack) {
  FakeDisplay fake(::getuid());
  Display display{fake.runtime(), "wayland-0", "", {}, {}};
  auto folder_before = acl_of(fake.runtime());
  auto socket_before = acl_of(fake.socket());

  ASSERT_TRUE(grant(display, kWindow).has_value());
  ASSERT_TRUE(grant(display, kWindow).has_value());  // a second grant still leaves one entry
  EXPECT_EQ(acl_of(fake.runtime()), with_user(folder_before, kWindow, 1));
  EXPECT_EQ(acl_of(fake.socket()), with_user(socket_before, kWindow, 6));

  ASSERT_TRUE(revoke(display, kWindow).has_value());
  EXPECT_EQ(acl_of(fake.runtime()), folder_before);
  EXPECT_EQ(acl_of(fake.socket()), socket_before);
  // The plain mode is back: no list is left on either.
  EXPECT_LT(::getxattr(fake.runtime().c_str(), "system.posix_acl_access", nullptr, 0), 0);
  EXPECT_LT(::getxattr(fake.socket().c_str(), "system.posix_acl_access", nullptr, 0), 0);

  // Revoking a user without entries changes nothing and succeeds.
  EXPECT_TRUE(revoke(display, kWindow).has_value());
  EXPECT_EQ(acl_of(fake.runtime()), folder_before);
}

TEST(DisplayAcl, EntriesOfOtherUsersStayAsTheyWere) {
  FakeDisplay fake(::getuid());
  Display display{fake.runtime(), "wayland-0", "", {}, {}};
  auto others = with_user(acl_from_mode(0700), kOtherUser, 5);
  set_acl(fake.runtime(), others);
  ASSERT_TRUE(grant(display, kWindow).has_value());
  EXPECT_EQ(acl_of(fake.runtime()), with_user(others, kWindow, 1));
  ASSERT_TRUE(revoke(display, kWindow).has_value());
  EXPECT_EQ(acl_of(fake.runtime()), others);
}

TEST(DisplayAcl, RefusesWhatIsNotThePersonsOwnSocket) {
  FakeDisplay fake(::getuid());
  auto folder_before = acl_of(fake.runtime());
  // A link in the socket's place: nothing changes, on either side of it.
  auto target = fake.dir / "sessions" / "7";
  auto target_before = acl_of(target);
  std::filesystem::create_symlink(target, fake.runtime() / "wayland-1");
  ASSERT_FALSE(grant(Display{fake.runtime(), "wayland-1", "", {}, {}}, kWindow).has_value());
  EXPECT_EQ(acl_of(fake.runtime()), folder_before);
  EXPECT_EQ(acl_of(target), target_before);
  // A plain file, a missing socket, a name with a folder in it.
  launcher_tests::write_text(fake.runtime() / "wayland-2", "");
  for (std::string name : {"wayland-2", "wayland-3", "../7", ""}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(grant(Display{fake.runtime(), name, "", {}, {}}, kWindow).has_value());
    EXPECT_EQ(acl_of(fake.runtime()), folder_before);
  }
  // A folder that is a link is not followed.
  std::filesystem::create_directory_symlink(fake.runtime(), fake.dir / "linked");
  EXPECT_FALSE(grant(Display{fake.dir / "linked", "wayland-0", "", {}, {}}, kWindow).has_value());
  EXPECT_EQ(acl_of(fake.runtime()), folder_before);
  // An X display needs no entry.
  EXPECT_TRUE(grant(Display{fake.runtime(), "", ":0", {}, {}}, kWindow).has_value());
  EXPECT_EQ(acl_of(fake.runtime()), folder_before);
}

TEST(DisplayAcl, RefusesASocketOfSomeoneElse) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the socket away";
  FakeDisplay fake(4242);
  ASSERT_EQ(::lchown(fake.socket().c_str(), 4243, 4243), 0);
  auto folder_before = acl_of(fake.runtime());
  auto refused = grant(Display{fake.runtime(), "wayland-0", "", {}, {}}, kWindow);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, IoKind::PermissionDenied);
  EXPECT_EQ(acl_of(fake.runtime()), folder_before);
}

TEST(DisplaySession, FindsTheSessionsDisplay) {
  FakeDisplay fake(::getuid());
  auto found = find_session_display(7, fake.dir / "sessions", fake.dir / "runtime");
  ASSERT_TRUE(found.has_value()) << found.error().text();
  EXPECT_EQ(found->runtime_dir, fake.runtime());
  EXPECT_EQ(found->wayland_socket, "wayland-0");
  EXPECT_EQ(found->environment(), std::vector<std::string>{"WAYLAND_DISPLAY=" + fake.socket().string()});

  // The lowest numbered socket of the user wins; other files do not count.
  launcher_tests::make_socket(fake.runtime() / "wayland-10");
  launcher_tests::write_text(fake.runtime() / "wayland-1", "");
  launcher_tests::make_socket(fake.runtime() / "wayland-x");
  std::filesystem::remove(fake.socket());
  launcher_tests::write_text(fake.dir / "sessions" / "8",
                             "UID=" + std::to_string(::getuid()) + "\nTYPE=x11\nDISPLAY=:1\n");
  found = find_session_display(8, fake.dir / "sessions", fake.dir / "runtime");
  ASSERT_TRUE(found.has_value()) << found.error().text();
  EXPECT_EQ(found->wayland_socket, "wayland-10");
  EXPECT_EQ(found->x_display, ":1");
  EXPECT_EQ(found->x_authority, std::nullopt);
  // The display manager's authority file in the runtime folder is found, and
  // kept out of the window's environment.
  std::filesystem::create_directories(fake.runtime() / "gdm");
  launcher_tests::write_text(fake.runtime() / "gdm" / "Xauthority", "");
  found = find_session_display(8, fake.dir / "sessions", fake.dir / "runtime");
  ASSERT_TRUE(found.has_value()) << found.error().text();
  EXPECT_EQ(found->x_authority, fake.runtime() / "gdm" / "Xauthority");
  EXPECT_EQ(found->environment(),
            (std::vector<std::string>{"WAYLAND_DISPLAY=" + (fake.runtime() / "wayland-10").string(), "DISPLAY=:1"}));

  // Missing, remote, without a user, without any display.
  launcher_tests::write_text(fake.dir / "sessions" / "9", "UID=1000\nREMOTE=1\nDISPLAY=:2\n");
  launcher_tests::write_text(fake.dir / "sessions" / "10", "USER=person\nDISPLAY=:0\n");
  launcher_tests::write_text(fake.dir / "sessions" / "11", "UID=64000\nTYPE=tty\n");
  for (std::uint32_t id : {6u, 9u, 10u, 11u}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(find_session_display(id, fake.dir / "sessions", fake.dir / "runtime").has_value());
  }
}

// The window joins the person's login session through the session scope's
// cgroup; a scope that is not one plain "session-<n>.scope" component names
// no path.
TEST(DisplaySession, FindsTheSessionsCgroup) {
  testing_support::TempDir dir;
  std::filesystem::create_directories(dir / "sessions");
  auto scope = dir / "cgroup" / "user.slice" / "user-1000.slice" / "session-3.scope";
  std::filesystem::create_directories(scope);
  launcher_tests::write_text(scope / "cgroup.procs", "");
  struct Case {
    const char* record;
    bool found;
  };
  const Case cases[] = {
      {"UID=1000\nSCOPE=session-3.scope\n", true},
      {"UID=1000\n", false},
      {"SCOPE=session-3.scope\n", false},
      {"UID=1001\nSCOPE=session-3.scope\n", false},
      {"UID=1000\nSCOPE=session-4.scope\n", false},
      {"UID=1000\nSCOPE=../user-1000.slice/session-3.scope\n", false},
      {"UID=1000\nSCOPE=session-..scope\n", false},
      {"UID=1000\nSCOPE=user@1000.service\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    launcher_tests::write_text(dir / "sessions" / "3", c.record);
    auto found = platform::display_access::find_session_cgroup(3, dir / "sessions", dir / "cgroup");
    EXPECT_EQ(found.has_value(), c.found);
    if (found) {
      EXPECT_EQ(*found, scope / "cgroup.procs");
    }
  }
  EXPECT_FALSE(platform::display_access::find_session_cgroup(5, dir / "sessions", dir / "cgroup").has_value());
}

TEST(DisplaySession, DisplayFromEnvironment) {
  auto d = display_from_environment("/run/user/1000/wayland-0", ":0");
  EXPECT_EQ(d.runtime_dir, "/run/user/1000");
  EXPECT_EQ(d.wayland_socket, "wayland-0");
  EXPECT_EQ(d.x_display, ":0");
  for (const char* bad : {"wayland-0", "/wayland-0", "/run/user/1000/", "/run/user/1000/..", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(display_from_environment(bad, "").wayland_socket.empty());
  }
}

}  // namespace
}  // namespace platform::display_access
