// The socket layer under a person's own socket: where it may be created,
// that it never replaces a file, that its file goes at stop, and what the
// output state says about bytes the peer did or did not read; which files a
// start removes as left over from killed brokers; how long an accept loop
// pauses after a failed accept.

#include "platform/posix/unix_socket.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "platform/local_stream.h"
#include "platform/posix/own_endpoint.h"
#include "support/temp_dir.h"

namespace platform::unix_socket {
namespace {

namespace sfs = std::filesystem;
using testing_support::TempDir;

// symlink_status reads a link's own mode and not its target's, so the mode checks below see
// exactly what was created at each path.
sfs::perms mode_of(const sfs::path& p) { return sfs::symlink_status(p).permissions(); }

// owner_only_folder creates both missing levels with mode owner_all. A folder that already exists
// and also grants group exec is refused with PermissionDenied, and its mode is left as it was
// rather than tightened.
TEST(UnixSocketFolder, CreatesMissingFoldersOwnerOnlyAndRefusesOpenOnes) {
  TempDir dir;
  ASSERT_TRUE(owner_only_folder(dir / "a" / "b").has_value());
  EXPECT_EQ(mode_of(dir / "a" / "b"), sfs::perms::owner_all);
  EXPECT_EQ(mode_of(dir / "a"), sfs::perms::owner_all);

  sfs::create_directory(dir / "open");
  sfs::permissions(dir / "open", sfs::perms::owner_all | sfs::perms::group_exec);
  auto open = owner_only_folder(dir / "open");
  ASSERT_FALSE(open.has_value());
  EXPECT_EQ(open.error().kind, IoKind::PermissionDenied);
  EXPECT_EQ(mode_of(dir / "open"), sfs::perms::owner_all | sfs::perms::group_exec);

  // A link to a private folder is not that folder.
  sfs::create_directory_symlink(dir / "a", dir / "link");
  // Even though the link's target is an owner-only folder, the link itself is refused.
  EXPECT_FALSE(owner_only_folder(dir / "link").has_value());
}

// listen binds with exactly the mode it is given, owner read and write here. A path that already
// holds a file is refused with AlreadyExists and not replaced, whether that file is a socket or
// not.
TEST(UnixSocketListen, BindsWithTheModeAndNeverReplaces) {
  TempDir dir;
  const auto path = dir / "s.sock";
  auto first = listen(path, sfs::perms::owner_read | sfs::perms::owner_write);
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_TRUE(sfs::is_socket(sfs::symlink_status(path)));
  EXPECT_EQ(mode_of(path), sfs::perms::owner_read | sfs::perms::owner_write);

  // A second socket at the same path, live or not, is refused.
  auto second = listen(path, sfs::perms::owner_read | sfs::perms::owner_write);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind, IoKind::AlreadyExists);

  std::ofstream(dir / "file") << "kept";
  auto over_file = listen(dir / "file", sfs::perms::owner_read | sfs::perms::owner_write);
  ASSERT_FALSE(over_file.has_value());
  EXPECT_EQ(over_file.error().kind, IoKind::AlreadyExists);
  // The file's size is still 4, the length of "kept", so the refused listen did not truncate or
  // overwrite it.
  EXPECT_EQ(sfs::file_size(dir / "file"), 4u);

  // A 120-character name plus the folder path exceeds the fixed size of a Unix socket address, so
  // the path is refused as InvalidInput before anything is bound.
  auto too_long = listen(dir / std::string(120, 'x'), sfs::perms::owner_read);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().kind, IoKind::InvalidInput);

  // A client reaches the listening socket.
  asio::io_context io;
  // The listening handle is moved into an asio acceptor; without it, nothing would accept the
  // client that connects next.
  auto acceptor = platform::unix_socket::adopt_acceptor(io.get_executor(), std::move(first->handle));
  ASSERT_TRUE(acceptor.has_value()) << acceptor.error().text();
  asio::local::stream_protocol::socket client(io);
  std::error_code ec;
  client.connect(asio::local::stream_protocol::endpoint(path.string()), ec);
  EXPECT_FALSE(ec) << ec.message();
}

// Destroying the listen result removes its socket file. A bare path.remove() after the file was
// replaced by a regular file leaves that file in place, so removal touches only the socket this
// listen created.
TEST(UnixSocketListen, RemovesOnlyItsOwnSocketFile) {
  TempDir dir;
  const auto path = dir / "s.sock";
  {
    auto listening = listen(path, sfs::perms::owner_read | sfs::perms::owner_write);
    ASSERT_TRUE(listening.has_value());
  }
  EXPECT_FALSE(sfs::exists(sfs::symlink_status(path)));

  auto listening = listen(path, sfs::perms::owner_read | sfs::perms::owner_write);
  ASSERT_TRUE(listening.has_value());
  listening->handle.reset();
  // Someone else's file now stands at the path: it stays.
  sfs::remove(path);
  std::ofstream(path) << "other";
  listening->path.remove();
  EXPECT_TRUE(sfs::exists(path));
}

// A connected pair: the writer's output state as the reader reads or goes.
class OutputStateTest : public ::testing::Test {
 protected:
  // connect_pair joins writer and reader directly, so no path or listener is needed for these
  // tests.
  OutputStateTest() : writer(io), reader(io) { asio::local::connect_pair(writer, reader); }

  Output state() {
    auto s = output_state(writer);
    EXPECT_TRUE(s.has_value()) << s.error().text();
    // value_or lets a failed query still yield a value after EXPECT_TRUE has reported the error,
    // so the test goes on instead of throwing.
    return s.value_or(Output::Unread);
  }
  void write(const std::string& bytes) { asio::write(writer, asio::buffer(bytes)); }
  std::string read(std::size_t n) {
    std::string out(n, '\0');
    asio::read(reader, asio::buffer(out));
    return out;
  }

  asio::io_context io;
  asio::local::stream_protocol::socket writer, reader;
};

// The state is Read when nothing is outstanding, including before any write. After 6 bytes are
// written it stays Unread through a 3-byte read and turns Read only once the last 3 are taken.
TEST_F(OutputStateTest, ReadOnlyOnceThePeerTookEveryByte) {
  EXPECT_EQ(state(), Output::Read);
  write("hello\n");
  EXPECT_EQ(state(), Output::Unread);
  EXPECT_EQ(read(3), "hel");
  EXPECT_EQ(state(), Output::Unread);
  EXPECT_EQ(read(3), "lo\n");
  EXPECT_EQ(state(), Output::Read);
}

// Closing after taking all 5 bytes still counts as Read, so a clean close is not taken for a loss.
TEST_F(OutputStateTest, APeerThatReadAllAndClosedHasReadIt) {
  write("line\n");
  read(5);
  reader.close();
  EXPECT_EQ(state(), Output::Read);
}

// Closing with the 5 bytes unread makes the state Lost. A further write then returns an error code
// rather than raising SIGPIPE and ending the process.
TEST_F(OutputStateTest, APeerThatClosedWithBytesUnreadLostThem) {
  write("line\n");
  reader.close();
  EXPECT_EQ(state(), Output::Lost);
  // Writing on does not raise SIGPIPE: it fails.
  std::error_code ec;
  asio::write(writer, asio::buffer(std::string("more")), ec);
  EXPECT_TRUE(ec);
}

TEST(LocalStream, AcceptErrorPauses) {
  using std::chrono::milliseconds;
  struct Case {
    int error;
    milliseconds pause;
  };
  // Running out of descriptors, buffers or memory, and EBADF, pause the loop 100 ms before the
  // next accept. ECONNABORTED, EINTR and EAGAIN give no pause, so the next accept is tried at
  // once.
  const Case cases[] = {
      {EMFILE, milliseconds(100)}, {ENFILE, milliseconds(100)},   {ENOBUFS, milliseconds(100)},
      {ENOMEM, milliseconds(100)}, {EBADF, milliseconds(100)},    {ECONNABORTED, milliseconds(0)},
      {EINTR, milliseconds(0)},    {EAGAIN, milliseconds(0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(local::accept_error_pause(std::error_code(c.error, std::system_category())), c.pause);
  }
}

}  // namespace
}  // namespace platform::unix_socket

namespace platform::own_endpoint {
namespace {

namespace sfs = std::filesystem;
using testing_support::TempDir;

// A valid name is exactly "mirelot-", 32 lowercase hex digits and ".sock". The refused names have
// 31 or 33 digits, uppercase or non-hex digits, a capital M, another suffix, no suffix, or a
// prefix before "mirelot".
TEST(OwnSocketName, IsMirelotThirtyTwoLowercaseHexSock) {
  const std::string hex(32, 'a');
  EXPECT_TRUE(is_socket_name("mirelot-0123456789abcdef0123456789abcdef.sock"));
  for (const std::string& name : {"mirelot-" + hex.substr(1) + ".sock", "mirelot-" + hex + "0.sock",
                                 "mirelot-" + std::string(32, 'A') + ".sock", "mirelot-" + std::string(32, 'g') + ".sock",
                                 "Mirelot-" + hex + ".sock", "mirelot-" + hex + ".socket", "mirelot-" + hex,
                                 "x-mirelot-" + hex + ".sock"}) {
    EXPECT_FALSE(is_socket_name(name)) << name;
  }
}

// The endpoint's file lies in socket_folder of the given folder, named after the id, with mode
// 0600. A second endpoint with the same id is refused without harming the first, and
// trace.remove() deletes the file.
TEST(OwnEndpoint, ListensOwnerOnlyUnderItsIdAndItsTraceRemovesTheFile) {
  TempDir dir;
  asio::io_context io;
  const std::string id = "0123456789abcdef0123456789abcdef";
  auto listening = transport::create_server(io.get_executor(), id, dir / "folder");
  ASSERT_TRUE(listening.has_value()) << listening.error().text();
  EXPECT_EQ(listening->name, socket_folder(dir / "folder") / ("mirelot-" + id + ".sock"));
  EXPECT_EQ(sfs::symlink_status(listening->name).permissions(), sfs::perms::owner_read | sfs::perms::owner_write);
  // A second endpoint of the same id is refused; the first stays.
  EXPECT_FALSE(transport::create_server(io.get_executor(), id, dir / "folder").has_value());
  listening->trace.remove();
  EXPECT_FALSE(sfs::exists(sfs::symlink_status(listening->name)));
}

// What a start finds in the socket folder, made of real files and sockets;
// only dead own sockets of this user that are old enough go.
TEST(RemoveDeadOwnSockets, RemovesOnlyOldDeadOwnSocketsOfThisUser) {
  TempDir dir;
  asio::io_context io;
  using Endpoint = asio::local::stream_protocol::endpoint;
  // The live acceptors are kept until the test ends, so their sockets are still being listened on
  // while remove_dead_sockets runs.
  std::vector<std::unique_ptr<asio::local::stream_protocol::acceptor>> live;

  enum class Kind { DeadSocket, LiveSocket, File, LinkToDeadSocket };
  struct Case {
    std::string what;
    std::string name;
    Kind kind;
    bool old;
    bool other_user;
    bool removed;
  };
  // hex has 31 digits, and own() appends the 32nd, so each own name is valid. Ending in 'F'
  // instead makes an uppercase digit, which the name check refuses.
  const std::string hex = "0123456789abcdef0123456789abcde";
  auto own = [&](char last) { return "mirelot-" + hex + last + ".sock"; };
  const std::vector<Case> cases = {
      {"an old dead socket", own('0'), Kind::DeadSocket, true, false, true},
      {"a dead socket made a moment ago", own('1'), Kind::DeadSocket, false, false, false},
      {"an old socket someone listens on", own('2'), Kind::LiveSocket, true, false, false},
      {"an old dead socket of another name", "mirelot-" + hex + "F.sock", Kind::DeadSocket, true, false, false},
      {"an old dead socket of another kind of name", "other.sock", Kind::DeadSocket, true, false, false},
      {"an old plain file", own('3'), Kind::File, true, false, false},
      {"a link to an old dead socket", own('4'), Kind::LinkToDeadSocket, true, false, false},
      {"an old dead socket of another user", own('5'), Kind::DeadSocket, true, true, false},
  };
  const bool root = ::geteuid() == 0;
  // Files marked this old count as old; a socket just bound does not, and that decides the "a
  // moment ago" case.
  const auto long_ago = sfs::file_time_type::clock::now() - std::chrono::minutes(10);
  for (const auto& c : cases) {
    const sfs::path path = dir / c.name;
    switch (c.kind) {
      case Kind::DeadSocket: {
        // Bound and closed: the file stays, and nobody listens on it.
        asio::local::stream_protocol::socket socket(io);
        socket.open();
        socket.bind(Endpoint(path.string()));
        break;
      }
      case Kind::LiveSocket:
        live.push_back(std::make_unique<asio::local::stream_protocol::acceptor>(io, Endpoint(path.string())));
        break;
      case Kind::File:
        std::ofstream(path) << "not a socket";
        break;
      case Kind::LinkToDeadSocket: {
        asio::local::stream_protocol::socket socket(io);
        socket.open();
        socket.bind(Endpoint((dir / "target.sock").string()));
        // The link's target is an old dead socket in its own right, yet it is not removed (see the
        // check at the end), because its name is not an own socket name.
        sfs::last_write_time(dir / "target.sock", long_ago);
        sfs::create_symlink(dir / "target.sock", path);
        break;
      }
    }
    // last_write_time follows links, so for the link case this sets the target's time again rather
    // than the link's own.
    if (c.old) sfs::last_write_time(path, long_ago);
    if (c.other_user && root) {
      // lchown changes the entry itself, not a link target. Only root may give a file to another
      // uid and gid, so without root this case is created as an ordinary own socket and skipped in
      // the checks.
      ASSERT_EQ(::lchown(path.c_str(), 65534, 65534), 0);
    }
  }

  remove_dead_sockets(dir.path());

  for (const auto& c : cases) {
    if (c.other_user && !root) continue;  // only root can give a file away
    // symlink_status makes a link count as present even when its target is gone, so a removed link
    // is judged by the link itself.
    EXPECT_EQ(!sfs::exists(sfs::symlink_status(dir / c.name)), c.removed) << c.what;
  }
  // The dead socket behind the link survives, which shows that removal does not follow the link to
  // its target.
  EXPECT_TRUE(sfs::exists(dir / "target.sock"));
}

}  // namespace
}  // namespace platform::own_endpoint
