/*
 * Tests listen_first, take_lock and listen_locked, which guard a Unix socket path with a lock file
 * beside it at path + ".lock". The lock decides which instance may listen. A stale socket file is
 * replaced, while any other file at the path is refused. The socket file lasts only as long as its
 * Listener. Helpers connect as a plain client and read the socket's mode without following links.
 */
#include "platform/posix/service_socket.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "support/temp_dir.h"

namespace platform::service_socket {
namespace {

namespace fs = std::filesystem;

// Connects to the socket at `path`; the error number, or 0 on success.
int connect_error(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copies at most sizeof sun_path - 1 bytes, so the last byte stays the zero from
  // value-initialisation.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  // 0 on success, else errno; ECONNREFUSED is how a socket file with no listener answers.
  const int result = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 ? 0 : errno;
  ::close(fd);
  return result;
}

unsigned mode_of(const fs::path& path) {
  struct stat st{};
  // lstat reports the socket file itself; 0 stands for a path that does not exist.
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(ServiceSocket, FirstInstanceListensAndASecondIsRefused) {
  testing_support::TempDir tmp;
  const fs::path path = tmp / "broker.sock";
  {
    auto first = listen_first(path, kBrokerSocketMode);
    ASSERT_TRUE(first.has_value()) << first.error().text();
    // kBrokerSocketMode gives 0666 here, while kConsentSocketMode gives 0660 at the end.
    EXPECT_EQ(mode_of(path), 0666u);
    EXPECT_EQ(connect_error(path), 0);
    EXPECT_TRUE(fs::exists(lock_path(path)));
    EXPECT_EQ(lock_path(path), tmp / "broker.sock.lock");

    // The lock is held: a second instance fails and leaves the socket be.
    auto second = listen_first(path, kBrokerSocketMode);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().kind, IoKind::AlreadyExists);
    EXPECT_EQ(connect_error(path), 0);

    // Moving the listener keeps the socket open at the same path.
    Listener moved = std::move(*first);
    EXPECT_EQ(moved.path(), path);
    EXPECT_EQ(connect_error(path), 0);
  }
  // Gone with the listener; the lock is free again.
  EXPECT_FALSE(fs::exists(path));
  auto again = listen_first(path, kConsentSocketMode);
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_EQ(mode_of(path), 0660u);
}

// The lock alone is taken first, touching nothing at the socket's path; the
// listener made later holds it on.
TEST(ServiceSocket, ALockTakenFirstPassesToTheListener) {
  testing_support::TempDir tmp;
  const fs::path path = tmp / "broker.sock";
  auto lock = take_lock(path);
  ASSERT_TRUE(lock.has_value()) << lock.error().text();
  // symlink_status sees even a dangling link, so this shows take_lock created nothing at the
  // socket's path.
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  EXPECT_EQ(take_lock(path).error().kind, IoKind::AlreadyExists);
  EXPECT_EQ(listen_first(path, kBrokerSocketMode).error().kind, IoKind::AlreadyExists);

  // The lock moves into the listener and stays held there, so take_lock keeps failing.
  auto listener = listen_locked(std::move(*lock), path, kBrokerSocketMode);
  ASSERT_TRUE(listener.has_value()) << listener.error().text();
  EXPECT_EQ(connect_error(path), 0);
  EXPECT_EQ(take_lock(path).error().kind, IoKind::AlreadyExists);

  // A folder that is missing fails the lock with the system's error.
  EXPECT_EQ(take_lock(tmp / "none" / "broker.sock").error().kind, IoKind::NotFound);
}

TEST(ServiceSocket, StaleSocketIsReplacedAndOtherFilesAreLeftAlone) {
  testing_support::TempDir tmp;
  const fs::path path = tmp / "broker.sock";
  {
    // A socket file whose server ended without removing it.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    // Binding creates the socket file; closing without unlinking leaves it behind with no
    // listener.
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  ASSERT_TRUE(fs::is_socket(fs::symlink_status(path)));
  // ECONNREFUSED marks the file as stale, and listen_first replaces it.
  EXPECT_EQ(connect_error(path), ECONNREFUSED);
  auto listener = listen_first(path, kBrokerSocketMode);
  ASSERT_TRUE(listener.has_value()) << listener.error().text();
  EXPECT_EQ(connect_error(path), 0);

  const fs::path file = tmp / "consent.sock";
  std::ofstream(file) << "keep";
  // A regular file at the path gives AlreadyExists and is left in place.
  auto refused = listen_first(file, kConsentSocketMode);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, IoKind::AlreadyExists);
  EXPECT_TRUE(fs::is_regular_file(file));

  // The folder path plus 200 bytes is longer than sun_path holds, so listen_first refuses with
  // InvalidInput.
  const std::string long_name(200, 'x');
  EXPECT_EQ(listen_first(tmp / long_name, kBrokerSocketMode).error().kind, IoKind::InvalidInput);
}

TEST(ServiceSocket, ConsentSocketTakesTheWindowGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a socket another group";
  testing_support::TempDir tmp;
  const fs::path path = tmp / "consent.sock";
  // The third argument is the group given to the socket file.
  auto listener = listen_first(path, kConsentSocketMode, 4321);
  ASSERT_TRUE(listener.has_value()) << listener.error().text();
  struct stat st{};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, 4321u);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
}

}  // namespace
}  // namespace platform::service_socket
