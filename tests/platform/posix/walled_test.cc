/*
 * Tests the walled rules on Linux. They cover who a connected peer is, which uids and identifier
 * texts count as a person, and the login range parsed from login.defs text. Further tests cover a
 * process's login session read from cgroup and login-manager records, account lookup, whether
 * privileges are confined, and whether a folder is closed. Tests needing another uid fork a child
 * that switches to kOtherUid and talks over abstract sockets. Tests needing root or setfacl skip
 * without them.
 */
#include "platform/rules/walled.h"
#include "platform/posix/walled.h"
#include "platform/walled.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/local_stream.h"
#include "support/temp_dir.h"

namespace platform::walled {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kOtherUid = 4321;

bool is_root() { return ::geteuid() == 0; }

// A socket address in the abstract namespace, which has no file and so no
// folder permissions: a child that gave up root can still reach it.
sockaddr_un abstract_address(const std::string& name, socklen_t& size) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return addr;
}

int listen_abstract(const std::string& name) {
  socklen_t size = 0;
  const sockaddr_un addr = abstract_address(name, size);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Backlog 4; -1 if any step fails.
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), size) != 0 || ::listen(fd, 4) != 0) return -1;
  return fd;
}

int connect_abstract(const std::string& name) {
  socklen_t size = 0;
  const sockaddr_un addr = abstract_address(name, size);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), size) != 0) return -1;
  return fd;
}

std::string unique_name(const char* what) {
  // The pid keeps names of test processes running at once apart, and rand adds a further suffix.
  return std::string("mirelot-test-") + what + "-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand());
}

// Runs `body` in a child that switched to kOtherUid (group too); the child's
// exit status is what `body` returns. Gives the exit status, or -1.
template <class F>
int run_as_other_user(F body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The group is switched first: once the uid is no longer root, setresgid would be refused.
    // Exit 100 marks a failed switch.
    if (::setresgid(kOtherUid, kOtherUid, kOtherUid) != 0 || ::setresuid(kOtherUid, kOtherUid, kOtherUid) != 0)
      ::_exit(100);
    ::_exit(body());
  }
  int status = 0;
  // -1 when fork or waitpid fails or the child ended without exiting; otherwise the child's 8-bit
  // exit status.
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The connected socket `fd` as the stream an identity is read from.
local::Stream stream_of(asio::io_context& io, int fd) {
  // OwnedHandle takes the descriptor, so the stream closes it; on failure an unconnected stream
  // lets the test go on and fail at its checks.
  auto stream = local::adopt_stream(io.get_executor(), OwnedHandle(fd));
  if (!stream) {
    ADD_FAILURE() << stream.error().text();
    return local::Stream(io);
  }
  return std::move(*stream);
}

TEST(WalledIdentity, PeerOfASocketPairIsThisProcess) {
  asio::io_context io;
  local::Stream one(io), other(io);
  // connect_pair links two ends inside this process, so each end's peer is the test's own uid.
  asio::local::connect_pair(one, other);
  auto id = client_identity(one);
  ASSERT_TRUE(id.has_value()) << id.error().text();
  // The sid is the peer's uid as decimal text, with no integrity levels and neither restriction
  // flag set.
  EXPECT_EQ(id->sid, std::to_string(::getuid()));
  EXPECT_EQ(id->integrity, kNoIntegrityLevels);
  EXPECT_FALSE(id->restricted);
  EXPECT_FALSE(id->app_container);
  EXPECT_EQ(peer_uid(other), ::getuid());

  // A stream that is not connected has no peer.
  local::Stream unconnected(io);
  EXPECT_FALSE(client_identity(unconnected).has_value());
}

TEST(WalledIdentity, ChildThatSwitchedUidIsSeenAsThatUidFromBothEnds) {
  if (!is_root()) GTEST_SKIP() << "needs root to switch a child to another uid";
  const std::string server_name = unique_name("server");
  const std::string child_name = unique_name("child");
  const int server = listen_abstract(server_name);
  ASSERT_GE(server, 0);

  // The child keeps its own listener open until the parent connects to it, so the parent can ask
  // for the uid of a listening end while the child still runs.
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setresgid(kOtherUid, kOtherUid, kOtherUid) != 0 || ::setresuid(kOtherUid, kOtherUid, kOtherUid) != 0)
      ::_exit(100);
    // The child's own listening socket first, so the parent finds it once it
    // has accepted the child's connection.
    const int own = listen_abstract(child_name);
    const int out = connect_abstract(server_name);
    if (own < 0 || out < 0) ::_exit(101);
    // The child stays in accept until the parent connects, then exits 0.
    const int in = ::accept(own, nullptr, nullptr);
    ::_exit(in < 0 ? 102 : 0);
  }
  ASSERT_GT(pid, 0);
  const int accepted = ::accept(server, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  asio::io_context io;
  local::Stream from_child = stream_of(io, accepted);
  auto id = client_identity(from_child);
  // This must come before waitpid, because the child is blocked in accept until this connection
  // arrives.
  const int to_child = connect_abstract(child_name);
  ASSERT_GE(to_child, 0);
  local::Stream to_child_stream = stream_of(io, to_child);
  auto listener_uid = peer_uid(to_child_stream);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  ASSERT_TRUE(id.has_value()) << id.error().text();
  EXPECT_EQ(id->sid, std::to_string(kOtherUid));
  EXPECT_EQ(listener_uid, kOtherUid);
  ::close(server);
}

TEST(WalledPerson, LoginRangeWithoutTheServiceAccounts) {
  // 1000 and 60000 are both inclusive ends, 999 and 60001 fall outside, and 65534 and the largest
  // uid are rejected too.
  const PersonRule rule{1000, 60000, 998, 997};
  struct Case {
    std::uint32_t uid;
    bool person;
  };
  const Case cases[] = {
      {0, false},     {997, false},  {998, false},   {999, false},      {1000, true},  {1001, true},
      {60000, true},  {60001, false}, {65534, false}, {4294967295u, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uid);
    EXPECT_EQ(is_person(c.uid, rule), c.person);
  }
  // The broker's own account is no person even inside the login range, nor
  // is the overflow uid when a wide range takes it in.
  EXPECT_FALSE(is_person(1500, PersonRule{1000, 60000, 1500, std::nullopt}));
  EXPECT_FALSE(is_person(1600, PersonRule{1000, 60000, std::nullopt, 1600}));
  // 65534 is rejected even inside a 1000 to 70000 range, while 65533 just below it counts.
  EXPECT_FALSE(is_person(65534, PersonRule{1000, 70000, std::nullopt, std::nullopt}));
  EXPECT_TRUE(is_person(65533, PersonRule{1000, 70000, std::nullopt, std::nullopt}));
}

TEST(WalledPerson, IdentifierTextIsAPersonOnlyAsThePlainDecimalUid) {
  const PersonRule rule{1000, 60000, 998, 997};
  struct Case {
    const char* sid;
    bool person;
  };
  // Only the plain decimal of an in-range uid counts; leading zero, sign, spaces, exponent form,
  // empty text and other identifier forms fail. 4294968296 is 2^32 + 1000, so a parse that wrapped
  // to 32 bits would land on 1000.
  const Case cases[] = {
      {"1000", true},   {"60000", true},       {"998", false},   {"60001", false}, {"01000", false},
      {"+1000", false}, {"1000 ", false},      {" 1000", false}, {"", false},      {"-1000", false},
      {"1e3", false},   {"4294968296", false}, {"S-1-5-21-1-2-3-1000", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sid);
    EXPECT_EQ(is_person(std::string_view(c.sid), rule), c.person);
  }
  // account_sid writes only the uid in decimal; the second field does not show.
  EXPECT_EQ(account_sid(Account{1234, 5}), "1234");
}

TEST(WalledPerson, LoginRangeFromLoginDefs) {
  struct Case {
    const char* text;
    std::uint32_t min, max;
  };
  // The defaults are 1000 and 60000. Tabs or spaces separate key from value, and # starts a
  // comment. Only the exact keys UID_MIN and UID_MAX count. A negative, hex or missing value is
  // ignored. The last valid line wins, so 1200 then 1300 gives 1300.
  const Case cases[] = {
      {"", 1000, 60000},
      {"UID_MIN\t\t\t 500\nUID_MAX 29999\n", 500, 29999},
      {"# UID_MIN 5\nUID_MIN 2000 # own range\nSYS_UID_MIN 100\n", 2000, 60000},
      {"UID_MIN -5\nUID_MAX 0x100\nUID_MIN\n", 1000, 60000},
      {"UID_MIN 1200\nUID_MIN 1300", 1300, 60000},
      {"UID_MINIMUM 5\n", 1000, 60000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const PersonRule rule = login_range_from_text(c.text);
    EXPECT_EQ(rule.uid_min, c.min);
    EXPECT_EQ(rule.uid_max, c.max);
  }
  testing_support::TempDir tmp;
  // A file that is missing gives the defaults.
  EXPECT_EQ(login_range(tmp / "missing").uid_min, 1000u);
}

// The login session of a caller, over stand-in records of the login
// manager: session 3 is person 1000's graphical session, 5 a session of
// theirs without a seat, 2 another person's; person 1002 has two seat
// sessions and no display session; 1004 one active and one inactive.
TEST(WalledIdentity, LoginSessionIsTheLoginManagersWordForTheCallersUid) {
  testing_support::TempDir tmp;
  auto write = [](const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  };
  // The three folders stand in for the process table, the session records and the user records.
  LoginRecords records{tmp / "proc", tmp / "sessions", tmp / "users"};
  write(records.sessions_dir / "3", "UID=1000\nUSER=ann\nACTIVE=1\nSEAT=seat0\nSCOPE=session-3.scope\n");
  write(records.sessions_dir / "5", "UID=1000\nACTIVE=1\nSEAT=\n");
  write(records.sessions_dir / "2", "UID=1001\nACTIVE=1\nSEAT=seat0\n");
  write(records.sessions_dir / "8", "UID=1002\nACTIVE=1\nSEAT=seat0\n");
  write(records.sessions_dir / "9", "UID=1002\nACTIVE=1\nSEAT=seat0\n");
  write(records.sessions_dir / "11", "UID=1004\nACTIVE=1\nSEAT=seat0\n");
  write(records.sessions_dir / "12", "UID=1004\nACTIVE=0\nSEAT=seat0\n");
  write(records.users_dir / "1000", "NAME=ann\nDISPLAY=3\nSESSIONS=3 5\n");
  write(records.users_dir / "1001", "NAME=bo\nDISPLAY=2\nSESSIONS=2\n");
  write(records.users_dir / "1002", "SESSIONS=8 9\n");
  write(records.users_dir / "1003", "DISPLAY=2\nSESSIONS=3\n");
  write(records.users_dir / "1004", "SESSIONS=x 12 11\n");

  // The user's service-manager group; a scope below it never counts as a session scope, whatever
  // its name.
  const std::string manager = "0::/user.slice/user-1000.slice/user@1000.service";
  struct Case {
    const char* what;
    std::uint32_t uid;
    std::string cgroup;  // empty: the process is gone
    std::uint32_t session;
    std::uint32_t scope;  // what `session_scope_of` gives
  };
  // A session-N.scope directly in the caller's own slice decides alone: N if its record has that
  // uid, else 0. Other groups fall back to the user record. Its DISPLAY session is used if that
  // belongs to the uid. Otherwise the single active seat session in SESSIONS is used, so 1004
  // gives 11: x is skipped and 12 is inactive. Two candidates, as for 1002, give 0.
  // session_scope_of only gives the first kind.
  const Case cases[] = {
      {"own session scope", 1000, "0::/user.slice/user-1000.slice/session-3.scope\n", 3, 3},
      {"group below the scope", 1000, "0::/user.slice/user-1000.slice/session-3.scope/sub\n", 3, 3},
      {"scope without a seat", 1000, "0::/user.slice/user-1000.slice/session-5.scope\n", 5, 5},
      {"app scope takes the display session", 1000, manager + "/app.slice/app-term-4.scope\n", 3, 0},
      {"forged scope under the user manager", 1000, manager + "/app.slice/session-2.scope\n", 3, 0},
      {"forged scope naming the display session", 1000, manager + "/session-3.scope\n", 3, 0},
      {"scope in another user's slice", 1000, "0::/user.slice/user-1001.slice/session-2.scope\n", 3, 0},
      {"own slice, another user's session record", 1001, "0::/user.slice/user-1001.slice/session-3.scope\n", 0, 0},
      {"own slice, no record", 1000, "0::/user.slice/user-1000.slice/session-77.scope\n", 0, 0},
      {"scope number not plain", 1000, "0::/user.slice/user-1000.slice/session-c2.scope\n", 3, 0},
      {"only the unified line counts", 1000,
       "1:name=systemd:/user.slice/user-1000.slice/session-5.scope\n" + manager + "/app.slice/x.scope\n", 3, 0},
      {"system service, person without a display", 1002, "0::/system.slice/cron.service\n", 0, 0},
      {"display and sessions of others", 1003, "0::/user.slice/user-1003.slice/user@1003.service/x.scope\n", 0, 0},
      {"the only active seat session", 1004, "0::/user.slice/user-1004.slice/user@1004.service/x.scope\n", 11, 0},
      {"user without a record", 1005, "0::/user.slice/user-1005.slice/user@1005.service/x.scope\n", 0, 0},
      {"process gone", 1000, "", 0, 0},
  };
  // Each case gets its own pid from 101 up, so a case with no cgroup text finds no file.
  std::int32_t pid = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ++pid;
    if (!c.cgroup.empty()) write(records.proc_dir / std::to_string(pid) / "cgroup", c.cgroup);
    EXPECT_EQ(login_session(pid, c.uid, records), c.session);
    EXPECT_EQ(session_scope_of(pid, c.uid, records), c.scope);
  }

  // No login manager at all: nothing but the process table.
  const LoginRecords none{records.proc_dir, tmp / "no-sessions", tmp / "no-users"};
  write(none.proc_dir / "1" / "cgroup", "0::/user.slice/user-1000.slice/session-3.scope\n");
  write(none.proc_dir / "2" / "cgroup", manager + "/app.slice/x.scope\n");
  // Even a session scope in the caller's own slice gives 0 without a session record to confirm it.
  EXPECT_EQ(login_session(1, 1000, none), 0u);
  EXPECT_EQ(login_session(2, 1000, none), 0u);
}

TEST(WalledAccounts, FindsRootAndRefusesUnknownNames) {
  auto root = find_account("root");
  ASSERT_TRUE(root.has_value()) << root.error().text();
  EXPECT_EQ(root->uid, 0u);
  // find_group gives the gid itself; both lookups report NotFound for a name the system does not
  // know.
  EXPECT_EQ(find_group("root"), 0u);
  auto missing = find_account("mirelot-no-such-account");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, IoKind::NotFound);
  EXPECT_EQ(find_group("mirelot-no-such-group").error().kind, IoKind::NotFound);
}

TEST(WalledPrivileges, RootIsNotConfinedAndAChildThatGaveUpRootIs) {
  auto own = own_privileges();
  ASSERT_TRUE(own.has_value()) << own.error().text();
  EXPECT_EQ(own->effective_uid, ::geteuid());
  // Without root, the process is confined exactly when it holds neither permitted nor effective
  // capabilities; as root it never is.
  EXPECT_EQ(is_confined(*own), !is_root() && own->permitted_caps == 0 && own->effective_caps == 0);
  if (!is_root()) GTEST_SKIP() << "needs root to switch a child to another uid";
  EXPECT_FALSE(is_confined(*own));
  // The child checks itself after switching; 0 means confined with real uid kOtherUid.
  const int status = run_as_other_user([] {
    auto p = own_privileges();
    return p && is_confined(*p) && p->real_uid == kOtherUid ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
}

TEST(WalledPrivileges, AnyRootUidOrCapabilityIsNotConfined) {
  // Starting from uid 1000 with no capabilities, each single change breaks confinement: a saved
  // uid of 0, a permitted capability above bit 31, or any inheritable capability.
  const Privileges plain{1000, 1000, 1000, 0, 0, 0};
  EXPECT_TRUE(is_confined(plain));
  Privileges p = plain;
  p.saved_uid = 0;
  EXPECT_FALSE(is_confined(p));
  p = plain;
  p.permitted_caps = std::uint64_t{1} << 33;  // a capability in the upper word
  EXPECT_FALSE(is_confined(p));
  p = plain;
  p.inheritable_caps = 1;
  EXPECT_FALSE(is_confined(p));
}

// Runs a command line of the test's own making; true when it exits with 0.
bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

TEST(WalledFolders, ClosedFolderTests) {
  testing_support::TempDir tmp;
  const std::uint32_t me = ::geteuid();
  struct Case {
    unsigned mode;
    bool closed;
  };
  // Closed means no group or other bits at all: 0700 and 0500 pass, while even 0701 or 0710 opens
  // the folder.
  const Case cases[] = {{0700, true}, {0750, false}, {0755, false}, {0701, false}, {0500, true}, {0710, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const fs::path dir = tmp / ("m" + std::to_string(c.mode));
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    EXPECT_EQ(is_closed(dir, me, false), c.closed);
    EXPECT_EQ(is_closed(dir, me, true), c.closed);
  }

  // to_string prints the mode in decimal, so the 0700 folder is named m448.
  const fs::path closed = tmp / "m448";  // the 0700 folder above
  fs::create_directory_symlink(closed, tmp / "link");
  // A link is not closed even when its target is, and neither is a dangling link, but neither is
  // an error; only a missing path gives NotFound.
  EXPECT_EQ(is_closed(tmp / "link", me, false), false);
  fs::create_directory_symlink(tmp / "gone", tmp / "dangling");
  EXPECT_EQ(is_closed(tmp / "dangling", me, false), false);

  auto missing = is_closed(tmp / "gone", me, false);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, IoKind::NotFound);
}

TEST(WalledFolders, AccessListsOpenAFolder) {
  testing_support::TempDir tmp;
  const std::uint32_t me = ::geteuid();
  const fs::path named = tmp / "named";
  const fs::path inherit = tmp / "inherit";
  ASSERT_EQ(::mkdir(named.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(inherit.c_str(), 0700), 0);
  if (!run("setfacl -m u:4321:rx " + named.string() + " 2>/dev/null"))
    GTEST_SKIP() << "setfacl is missing or the file system takes no access lists";
  ASSERT_TRUE(run("setfacl -d -m u:4321:rx " + inherit.string()));

  // The named entry's mask shows in the group bits, but the list alone must
  // make it open too: take the group bits away again.
  ASSERT_EQ(::chmod(named.c_str(), 0700), 0);
  EXPECT_EQ(is_closed(named, me, false), false);
  // A default list only matters where protection is asked for.
  EXPECT_EQ(is_closed(inherit, me, false), true);
  // With the third argument true, the default entry for uid 4321 opens the folder.
  EXPECT_EQ(is_closed(inherit, me, true), false);
}

TEST(WalledFolders, OwnerMustBeRootOrTheAllowedAccount) {
  if (!is_root()) GTEST_SKIP() << "needs root to give a folder away";
  testing_support::TempDir tmp;
  const fs::path dir = tmp / "theirs";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  // A folder made by root is owned by root, which counts as closed for kOtherUid.
  EXPECT_EQ(is_closed(dir, kOtherUid, false), true);  // owned by root
  ASSERT_EQ(::chown(dir.c_str(), kOtherUid, kOtherUid), 0);
  EXPECT_EQ(is_closed(dir, kOtherUid, false), true);
  // Once owned by kOtherUid, it stays closed only with that account as the allowed one; kOtherUid
  // + 1 sees it open.
  EXPECT_EQ(is_closed(dir, kOtherUid + 1, false), false);
}

TEST(WalledFolders, CreateClosedFolder) {
  testing_support::TempDir tmp;
  const std::uint32_t me = ::geteuid();
  const fs::path parent = tmp / "parent";
  ASSERT_EQ(::mkdir(parent.c_str(), 0755), 0);
  // Where possible the parent gets a default list for uid 4321, so the new folder must stay closed
  // even against an inherited entry; lists records whether that happened.
  const bool lists = run("setfacl -d -m u:4321:rwx " + parent.string() + " 2>/dev/null");

  const fs::path made = parent / "made";
  auto created = create_closed_dir(made);
  ASSERT_TRUE(created.has_value()) << created.error().text();
  EXPECT_EQ(is_closed(made, me, true), true) << "inherited lists: " << lists;
  struct stat st{};
  ASSERT_EQ(::stat(made.c_str(), &st), 0);
  // The mode is exactly 0700, whatever the parent's 0755.
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // create_closed_dir neither reuses an existing folder nor creates missing parents.
  EXPECT_EQ(create_closed_dir(made).error().kind, IoKind::AlreadyExists);
  EXPECT_EQ(create_closed_dir(tmp / "no" / "parent").error().kind, IoKind::NotFound);

  if (!is_root()) GTEST_SKIP() << "needs root to create a folder for another account";
  const fs::path given = parent / "given";
  // The second argument makes kOtherUid the owner, and the folder is closed for that account.
  ASSERT_TRUE(create_closed_dir(given, kOtherUid).has_value());
  ASSERT_EQ(::stat(given.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kOtherUid);
  EXPECT_EQ(is_closed(given, kOtherUid, true), true);
}

}  // namespace
}  // namespace platform::walled
