#include "bridge/protocol/client.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "platform/walled.h"
#include "support/async_runtime.h"
#include "support/posix/standin_broker.h"
#include "support/temp_dir.h"

namespace bridge::client {
namespace {

using async::testing::Runtime;
using mcp_testing::StandinBroker;
using mcp_testing::StandinConnection;
using namespace std::chrono_literals;

// A welcome for the session role, ending with the line feed that closes each reply line.
const std::string kWelcome = "{\"reply\":\"welcome\",\"role\":\"session\"}\n";

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

/// A temporary data folder whose access file names the stand-in's socket.
struct AccessRoad {
  testing_support::TempDir dir;
  std::filesystem::path socket = dir / "broker.sock";

  AccessRoad() {
    // The extra member shows that a member the reader does not know leaves the file usable.
    write_file(dir / "data" / "bridge" / "session.json",
               "{\"endpoint\":\"" + socket.string() + "\",\"token\":\"T0K\",\"extra\":1}");
  }

  Client client(std::string name = "alpha") {
    Client c;
    c.args = Args{std::move(name), records::Tool::Codex, dir / "data"};
    // Turning the service road off sends connect to the access file. The 300ms welcome wait is
    // short enough for the late-welcome case, which pauses 600ms, to fail quickly.
    c.roads.service_enabled = [] { return false; };
    c.roads.welcome_wait = 300ms;
    c.roads.busy_pause = 5ms;
    return c;
  }
};

// The outer optional comes from the runtime's run and is checked before the connect outcome inside
// it.
std::optional<std::expected<void, ClientFailure>> connect_now(Runtime& rt, Client& c) {
  return rt.run(connect(c));
}

TEST(ClientConnect, GreetsWithTheTokenRegistersAndAdoptsTheGivenName) {
  AccessRoad road;
  StandinBroker broker(road.socket, mcp_testing::welcoming("alpha 2"));
  Runtime rt;
  Client c = road.client();
  auto r = connect_now(rt, c);
  ASSERT_TRUE(r && *r);
  EXPECT_TRUE(c.connection);
  EXPECT_EQ(c.args.name, "alpha 2");
  // The hello carries only the token, and register asks for the name given in Args rather than the
  // one adopted later.
  EXPECT_EQ(broker.lines(), (std::vector<std::string>{"{\"token\":\"T0K\"}",
                                                       "{\"op\":\"register\",\"name\":\"alpha\",\"tool\":\"Codex\"}"}));

  // A reconnect asks for the adopted name.
  c.connection.reset();
  // The second register line shows that the adopted name was kept in args.name.
  ASSERT_TRUE(connect_now(rt, c).value());
  EXPECT_EQ(broker.lines().back(), "{\"op\":\"register\",\"name\":\"alpha 2\",\"tool\":\"Codex\"}");
}

TEST(ClientConnect, EachFailureHasItsKind) {
  struct Case {
    const char* name;
    std::function<asio::awaitable<void>(StandinConnection&)> script;
    ClientFailure expected;
  };
  // Anything that goes wrong up to and including a refused register is Refused. A close or garbage
  // reply after the welcome is Lost.
  const Case cases[] = {
      {"welcome too late",
       [](StandinConnection& c) -> asio::awaitable<void> {
         co_await c.line();
         // Twice the 300ms welcome wait set by AccessRoad::client, so the welcome arrives after
         // the client has given up.
         co_await c.pause(600ms);
         co_await c.send(kWelcome);
         co_await c.drain();
       },
       ClientFailure::Refused},
      {"closed before welcome",
       [](StandinConnection& c) -> asio::awaitable<void> {
         co_await c.line();
         c.close();
       },
       ClientFailure::Refused},
      {"first reply not welcome",
       [](StandinConnection& c) -> asio::awaitable<void> {
         co_await c.line();
         co_await c.send("{\"reply\":\"pong\"}\n");
         co_await c.drain();
       },
       ClientFailure::Refused},
      {"unreadable first reply",
       [](StandinConnection& c) -> asio::awaitable<void> {
         co_await c.line();
         // A welcome naming a role the protocol lacks is unreadable and counts as no welcome.
         co_await c.send("{\"reply\":\"welcome\",\"role\":\"admin\"}\n");
         co_await c.drain();
       },
       ClientFailure::Refused},
      {"register refused",
       [](StandinConnection& c) -> asio::awaitable<void> {
         co_await c.line();
         co_await c.send(kWelcome);
         co_await c.line();
         co_await c.send("{\"reply\":\"refused\",\"code\":\"bad_name\"}\n");
         co_await c.drain();
       },
       ClientFailure::Refused},
      {"closed after welcome",
       [](StandinConnection& c) -> asio::awaitable<void> {
         co_await c.line();
         co_await c.send(kWelcome);
         co_await c.line();
         c.close();
       },
       ClientFailure::Lost},
      {"register answered with garbage",
       [](StandinConnection& c) -> asio::awaitable<void> {
         co_await c.line();
         co_await c.send(kWelcome);
         co_await c.line();
         co_await c.send("not json\n");
         co_await c.drain();
       },
       ClientFailure::Lost},
  };
  Runtime rt;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    AccessRoad road;
    StandinBroker broker(road.socket, k.script);
    Client c = road.client();
    auto r = connect_now(rt, c);
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error(), k.expected);
    // After any failure, no connection is kept and the name stays as asked.
    EXPECT_FALSE(c.connection);
    EXPECT_EQ(c.args.name, "alpha");
  }
}

TEST(ClientConnect, WelcomeWithTheControlRoleIsAccepted) {
  AccessRoad road;
  StandinBroker broker(road.socket, [](StandinConnection& c) -> asio::awaitable<void> {
    co_await c.line();
    // Members come in another order, and both replies arrive in one write. The control role is
    // still accepted, and the registered reply is still read from the same write.
    co_await c.send("{\"role\":\"control\",\"reply\":\"welcome\"}\n{\"reply\":\"registered\",\"name\":\"x\"}\n");
    co_await c.drain();
  });
  Runtime rt;
  Client c = road.client();
  ASSERT_TRUE(connect_now(rt, c).value());
  EXPECT_EQ(c.args.name, "x");
}

TEST(ClientConnect, AccessFileRoadWithoutABrokerIsNotRunning) {
  struct Case {
    const char* name;
    std::optional<std::string> access_file;
  };
  // No case leaves a broker to reach: no file, a file without a token, a duplicated token member,
  // or an endpoint where nothing listens. All of them come out NotRunning.
  const Case cases[] = {
      {"no access file", std::nullopt},
      {"damaged access file", "{\"endpoint\":\"x\"}"},
      {"token given twice", "{\"endpoint\":\"x\",\"token\":\"a\",\"token\":\"b\"}"},
      {"nothing listens at the endpoint", "{\"endpoint\":\"/nonexistent/broker.sock\",\"token\":\"a\"}"},
  };
  Runtime rt;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    testing_support::TempDir dir;
    if (k.access_file) write_file(dir / "bridge" / "session.json", *k.access_file);
    Client c;
    c.args = Args{"a", records::Tool::Claude, dir.path()};
    c.roads.service_enabled = [] { return false; };
    auto r = connect_now(rt, c);
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error(), ClientFailure::NotRunning);
  }
}

TEST(ClientReadAccessFile, ReadsTheRoleFileAndCallsBadContentDamaged) {
  testing_support::TempDir dir;
  write_file(dir / "bridge" / "control.json", "{\"token\":\"c\",\"endpoint\":\"/e\"}");
  // A JSON array in place of an object is damaged, reported as InvalidData with a fixed message. A
  // missing file gives NotFound instead.
  write_file(dir / "bridge" / "session.json", "[\"/e\",\"s\"]");
  auto control = read_access_file(dir.path(), true);
  ASSERT_TRUE(control);
  EXPECT_EQ(*control, (store::Access{"/e", "c"}));
  auto session = read_access_file(dir.path(), false);
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().kind, platform::IoKind::InvalidData);
  EXPECT_EQ(session.error().message, "the access file is damaged");
  std::filesystem::remove(dir / "bridge" / "control.json");
  EXPECT_EQ(read_access_file(dir.path(), true).error().kind, platform::IoKind::NotFound);
}

TEST(ClientServiceRoad, ChecksTheOwnerBeforeWritingAnything) {
  testing_support::TempDir dir;
  StandinBroker broker(dir / "broker.sock", mcp_testing::welcoming());
  Runtime rt;
  Client c;
  c.args = Args{"beta", records::Tool::Claude, dir / "unused"};
  c.roads.service_enabled = [] { return true; };
  c.roads.service_socket = broker.path();

  // An end not owned by the broker is closed before any byte is written, and the outcome is
  // Refused.
  c.roads.owned_by_broker = [](Socket&) { return false; };
  auto foreign = connect_now(rt, c);
  ASSERT_TRUE(foreign && !*foreign);
  EXPECT_EQ(foreign->error(), ClientFailure::Refused);
  // The stand-in saw the connection close without a byte.
  ASSERT_TRUE(async::testing::eventually([&] { return broker.connections() == 1; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(broker.lines().empty());

  // With no owner check given at all, the connection is refused too.
  c.roads.owned_by_broker = nullptr;
  EXPECT_EQ(connect_now(rt, c)->error(), ClientFailure::Refused);

  c.roads.owned_by_broker = [](Socket&) { return true; };
  ASSERT_TRUE(connect_now(rt, c).value());
  // On this road the hello names the role and carries no token.
  EXPECT_EQ(broker.lines().front(), "{\"role\":\"session\"}");

  // A missing socket on the service road is NotRunning rather than Refused.
  c.roads.service_socket = dir / "missing.sock";
  EXPECT_EQ(connect_now(rt, c)->error(), ClientFailure::NotRunning);
}

/// A listening socket that accepts nobody, with a queue of one: the second
/// connection attempt finds it full.
class FullListener {
 public:
  explicit FullListener(const std::filesystem::path& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Connects non-blocking, up to four times, until an attempt is refused, which leaves the small
    // backlog full.
    EXPECT_EQ(::listen(fd_, 0), 0);
    // Fill the queue.
    for (int i = 0; i < 4; ++i) {
      int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
      if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(c);
        break;
      }
      queued_.push_back(c);
    }
  }
  ~FullListener() {
    for (int c : queued_) ::close(c);
    ::close(fd_);
  }

 private:
  int fd_ = -1;
  std::vector<int> queued_;
};

TEST(ClientServiceRoad, ABusySocketIsTriedAgainThenNotRunning) {
  testing_support::TempDir dir;
  FullListener listener(dir / "broker.sock");
  Runtime rt;
  Roads roads;
  roads.service_socket = dir / "broker.sock";
  roads.owned_by_broker = [](Socket&) { return true; };
  // Three retries with 10ms pauses: the elapsed-time check below expects at least 30ms before
  // NotRunning.
  roads.busy_retries = 3;
  roads.busy_pause = 10ms;
  const auto start = std::chrono::steady_clock::now();
  auto failure = [](const Roads& roads) -> asio::awaitable<std::optional<ClientFailure>> {
    auto socket = co_await transport::connect_service_pipe(roads);
    if (socket) co_return std::nullopt;
    co_return socket.error();
  };
  auto r = rt.run(failure(roads));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, ClientFailure::NotRunning);
  // Three pauses were taken before giving up.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
}

TEST(ClientRequest, RepliesUpToTheCapAreReadAndOneByteMoreIsLost) {
  // A pong padded with a member that readers skip, exactly `size` bytes long.
  auto pong_of_size = [](std::size_t size) {
    // The head is 23 characters. For a size of 30 that gives 5 letters and the closing quote and
    // brace, so the line is 30 bytes before its feed.
    std::string head = "{\"reply\":\"pong\",\"pad\":\"";
    std::string line = head + std::string(size - head.size() - 2, 'a') + "\"}";
    return line + "\n";
  };
  AccessRoad road;
  StandinBroker broker(road.socket, [&](StandinConnection& c) -> asio::awaitable<void> {
    co_await c.line();
    co_await c.send(kWelcome);
    co_await c.line();
    co_await c.send("{\"reply\":\"registered\",\"name\":\"alpha\"}\n");
    co_await c.line();
    co_await c.send(pong_of_size(kReplyLineMax));
    co_await c.line();
    // The previous line of exactly kReplyLineMax bytes was read; this one, one byte longer, makes
    // the request fail as Lost.
    co_await c.send(pong_of_size(kReplyLineMax + 1));
    co_await c.drain();
  });
  Runtime rt;
  Client c = road.client();
  ASSERT_TRUE(connect_now(rt, c).value());
  const protocol::Request ping{protocol::Request::Ping{}};
  // Each reply is a line of 32 MiB, which a sanitizer build on a loaded
  // machine reads and parses in tens of seconds: the limit only guards
  // against a read that never ends.
  constexpr auto kNoEnd = 300s;
  auto at_cap = rt.run(request(*c.connection, ping), kNoEnd);
  ASSERT_TRUE(at_cap && *at_cap);
  EXPECT_TRUE(std::holds_alternative<protocol::Reply::Pong>((*at_cap)->value));
  auto over = rt.run(request(*c.connection, ping), kNoEnd);
  ASSERT_TRUE(over && !*over);
  EXPECT_EQ(over->error(), ClientFailure::Lost);
}

TEST(ClientRequest, KeepsASecondReplyOfOneReadForTheNextRequest) {
  AccessRoad road;
  StandinBroker broker(road.socket, [](StandinConnection& c) -> asio::awaitable<void> {
    co_await c.line();
    co_await c.send(kWelcome);
    co_await c.line();
    co_await c.send("{\"reply\":\"registered\",\"name\":\"alpha\"}\n");
    co_await c.line();
    // Two replies in one write: the second stays buffered and answers the next request without
    // another line from the broker.
    co_await c.send("{\"reply\":\"pong\"}\n{\"reply\":\"done\"}\n");
    // The second request is answered from the buffer, so this line and the next are the second and
    // third pings.
    co_await c.line();
    co_await c.line();
    // The last reply without its line feed, then the end.
    co_await c.send("{\"reply\":\"asked_person\"}");
    c.close();
  });
  Runtime rt;
  Client c = road.client();
  ASSERT_TRUE(connect_now(rt, c).value());
  const protocol::Request ping{protocol::Request::Ping{}};
  auto kind = [&] {
    auto r = rt.run(request(*c.connection, ping));
    if (!r || !*r) return std::string("failed");
    // The index of the reply's alternative stands for its kind, as the comments below name it.
    return std::to_string((*r)->value.index());
  };
  EXPECT_EQ(kind(), "1");  // pong
  EXPECT_EQ(kind(), "2");  // done, already in the reader's buffer
  EXPECT_EQ(kind(), "3");  // asked_person, cut off by the end of input
  auto after_end = rt.run(request(*c.connection, ping));
  ASSERT_TRUE(after_end && !*after_end);
  EXPECT_EQ(after_end->error(), ClientFailure::Lost);
  // The broker's third line is the first ping, after the hello and the register.
  EXPECT_EQ(broker.lines()[2], "{\"op\":\"ping\"}");
}

}  // namespace
}  // namespace bridge::client

namespace bridge::client {
namespace {

TEST(ClientRoad, PolicyFirstThenTheMachineSetting) {
  using platform::registry::Flag;
  using platform::registry::ReadResult;
  using platform::registry::Value;
  const platform::registry::ReadError denied{platform::registry::Unreadable::File,
                                             platform::io_error(platform::IoKind::PermissionDenied, "denied")};
  // The policy flag decides whenever it is set or unreadable, and the machine value decides only
  // when the policy is absent. There, only an absent value or the number zero keeps the service
  // road off.
  const Flag policy_absent{std::nullopt};
  const struct {
    const char* name;
    Flag policy;
    ReadResult machine;
    bool service;
  } cases[] = {
      {"both absent", policy_absent, ReadResult{std::nullopt}, false},
      {"policy set", Flag{true}, ReadResult{std::nullopt}, true},
      {"policy not set", Flag{false}, ReadResult{Value{1u}}, false},
      {"policy unreadable", Flag{std::unexpected(denied)}, ReadResult{std::nullopt}, true},
      {"machine zero", policy_absent, ReadResult{Value{0u}}, false},
      {"machine number", policy_absent, ReadResult{Value{2u}}, true},
      {"machine text 0", policy_absent, ReadResult{Value{std::string("0")}}, true},
      {"machine bytes", policy_absent, ReadResult{Value{platform::registry::Bytes{0}}}, true},
      {"machine unreadable", policy_absent, ReadResult{std::unexpected(denied)}, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(choose_service_road(k.policy, k.machine), k.service);
  }
}

TEST(ClientRoad, ReadsThePolicyAndSettingsFiles) {
  testing_support::TempDir dir;
  // The owner uid given is the process's own, and each file is written and then set to 0644.
  platform::registry::Files files{dir / "policy.json", dir / "settings.json", static_cast<std::uint32_t>(::geteuid())};
  EXPECT_FALSE(broker_service_enabled(files));
  write_file(files.settings, R"({"BrokerService":"0"})");
  std::filesystem::permissions(files.settings, std::filesystem::perms(0644));
  EXPECT_TRUE(broker_service_enabled(files));
  // A policy with the text zero reads as not set and wins over the settings file, which alone had
  // turned the service on.
  write_file(files.policy, R"({"BrokerService":"0"})");
  std::filesystem::permissions(files.policy, std::filesystem::perms(0644));
  EXPECT_FALSE(broker_service_enabled(files));
}

TEST(ClientRoad, TheListeningEndMustBeTheNamedAccount) {
  testing_support::TempDir dir;
  StandinBroker broker(dir / "b.sock", mcp_testing::welcoming());
  const passwd* own = ::getpwuid(::geteuid());
  ASSERT_NE(own, nullptr);
  Runtime rt;
  auto check = [&](const std::string& account) -> asio::awaitable<bool> {
    Socket socket(co_await asio::this_coro::executor);
    socket.connect(asio::local::stream_protocol::endpoint((dir / "b.sock").string()));
    co_return platform::walled::made_by_account(socket, account);
  };
  // other is an account the test does not run as, and none does not exist. Only the account the
  // process runs under matches.
  const std::string self = own->pw_name, other = ::geteuid() == 0 ? "nobody" : "root", none = "no-such-account";
  EXPECT_EQ(rt.run(check(self)), true);
  EXPECT_EQ(rt.run(check(other)), false);
  EXPECT_EQ(rt.run(check(none)), false);
}

}  // namespace
}  // namespace bridge::client
