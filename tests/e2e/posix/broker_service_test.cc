// The real mirelot_broker under a system account made for the test, with its
// data root and run folder in a temporary folder, driven over its sockets by
// clients connected as other uids. Needs root; skips otherwise.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <vector>

#include "bridge/protocol/protocol.h"

#ifdef MIRELOT_BROKER_PROGRAM
#include "e2e/posix/service_harness.h"
#endif

namespace {

#ifdef MIRELOT_BROKER_PROGRAM

using namespace testing_support::e2e;
namespace protocol = bridge::protocol;

class BrokerService : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (second accounts, uid switches)";
    ASSERT_TRUE(h.ready()) << "could not make the test's system accounts";
    ASSERT_EQ(h.prepare(), 0);
  }

  // A client of broker.sock as the person `n`, after its hello.
  Conn person(protocol::Role role = protocol::Role::Session, int n = 0) {
    std::optional<CgroupStandIn> cgroup;
    if (auto found = cgroups.find(n); found != cgroups.end()) cgroup = CgroupStandIn{h.proc_dir(), found->second};
    Conn c = connect_as(h.broker_socket(), ServiceHarness::person_uid(n), ServiceHarness::person_uid(n), cgroup);
    EXPECT_TRUE(c.ok());
    c.send(role == protocol::Role::Session ? R"({"role":"session"})" : R"({"role":"control"})");
    return c;
  }

  // A session client of the person `n`, welcomed once a place comes free.
  // A client refused for want of a place is closed at once, so each try is
  // short; the place is looked for until the broker has seen the one given
  // up.
  Conn welcomed_when_free(int n = 0) {
    const std::string welcome = R"({"reply":"welcome","role":"session"})";
    const auto until = Clock::now() + milliseconds(10'000);
    for (;;) {
      Conn c = person(protocol::Role::Session, n);
      const std::string first = c.line();
      if (first == welcome || Clock::now() >= until) {
        EXPECT_EQ(first, welcome);
        return c;
      }
    }
  }

  // `count` session clients of the person `n`, each welcomed before the
  // next connects (one process makes them all).
  std::vector<Conn> welcomed(int n, int count) {
    return connect_many_as(h.broker_socket(), ServiceHarness::person_uid(n), ServiceHarness::person_uid(n), count,
                           std::nullopt, Greeting{R"({"role":"session"})", R"({"reply":"welcome","role":"session"})"});
  }

  static std::ptrdiff_t open_count(const std::vector<Conn>& conns) { return std::ranges::count_if(conns, &Conn::ok); }

  static std::string request(protocol::Request r) { return protocol::write_request(r); }

  static std::optional<protocol::Reply> reply(Conn& c) {
    auto read = protocol::read_reply(c.line());
    if (!read) return std::nullopt;
    return *read;
  }

  // A session registered as `name` on a person's connection.
  Conn session(const std::string& name, int n = 0) {
    Conn c = person(protocol::Role::Session, n);
    EXPECT_EQ(c.line(), R"({"reply":"welcome","role":"session"})");
    c.send(request({protocol::Request::Register{name, bridge::records::Tool::Codex}}));
    auto r = reply(c);
    EXPECT_TRUE(r && std::holds_alternative<protocol::Reply::Registered>(r->value));
    return c;
  }

  // How often `part` stands in `text`.
  static std::ptrdiff_t occurrences(const std::string& text, const std::string& part) {
    std::ptrdiff_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
  }

  // Writes a stand-in login record.
  static void write(const std::filesystem::path& path, const std::string& text) { std::ofstream(path) << text; }

  // Puts the person `n` in the graphical login session `session`: its login
  // records, and the person's clients in the session's scope. The cgroup of
  // a process in that scope, as a window started there has.
  CgroupStandIn login_session(int n, const std::string& session) {
    const std::string uid = std::to_string(ServiceHarness::person_uid(n));
    write(h.sessions_dir() / session, "UID=" + uid + "\nACTIVE=1\nSEAT=seat0\nTYPE=wayland\n");
    write(h.users_dir() / uid, "DISPLAY=" + session + "\nSESSIONS=" + session + "\n");
    cgroups[n] = "0::/user.slice/user-" + uid + ".slice/session-" + session + ".scope\n";
    return CgroupStandIn{h.proc_dir(), cgroups[n]};
  }

  ServiceHarness h;
  // The cgroup file the clients of person n seem to run with; none: a
  // process that is gone.
  std::map<int, std::string> cgroups;
};

TEST_F(BrokerService, AdmitsAPersonWhoRegistersAndPings) {
  BrokerProcess broker = h.serve();
  Conn c = session("alpha");
  c.send(request({protocol::Request::Ping{}}));
  EXPECT_EQ(c.line(), R"({"reply":"pong"})");

  // The person's folder was made closed, as the broker's.
  const auto folder = h.data_root() / "broker" / std::to_string(ServiceHarness::person_uid());
  struct stat st{};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, h.broker_account().uid());
  EXPECT_EQ(st.st_mode & 077, 0u);
}

// Root, a system account, the overflow uid and the service's own accounts are
// no person: their sockets end without a byte.
TEST_F(BrokerService, RefusesWhoIsNoPerson) {
  BrokerProcess broker = h.serve();
  const uid_t refused[] = {0, 2, 65534, h.broker_account().uid(), h.window_account().uid()};
  for (uid_t uid : refused) {
    SCOPED_TRACE(uid);
    Conn c = connect_as(h.broker_socket(), uid, uid);
    ASSERT_TRUE(c.ok());
    c.send(R"({"role":"session"})");
    EXPECT_TRUE(c.closed_silently());
  }
  // A person whose hello is no hello is refused the same way.
  Conn bad = connect_as(h.broker_socket(), ServiceHarness::person_uid(), ServiceHarness::person_uid());
  bad.send(R"({"role":"admin"})");
  EXPECT_TRUE(bad.closed_silently());
  // Root again within the minute.
  Conn again = connect_as(h.broker_socket(), 0, 0);
  EXPECT_TRUE(again.closed_silently());

  // Each account's refusal is one line on standard error; the second of the
  // same account and cause within a minute, and a bad hello, write none.
  const std::string errors = h.errors();
  for (uid_t uid : refused) {
    const std::string line = "mirelot_broker: refused a connection from uid " + std::to_string(uid) +
                             ": it is not a person's account (only people's login accounts are served)\n";
    EXPECT_EQ(occurrences(errors, line), 1) << errors;
  }
  EXPECT_EQ(occurrences(errors, "refused a connection"), std::ssize(refused)) << errors;
}

// The policy is read at each connection: set, it refuses people; unreadable,
// it refuses too; gone, people are let in again. Each reason is one line a
// minute, and a new reason is told at once: after the file's mode is
// fixed, its owner is the next problem. The file itself is named when it
// cannot be read, a value when only that value cannot.
TEST_F(BrokerService, PolicyCanDisableSessions) {
  BrokerProcess broker = h.serve();
  const std::string policy = h.policy_path().string();
  auto refused_with = [&](const std::string& text, mode_t mode, uid_t owner = 0) {
    std::ofstream(h.policy_path()) << text;
    ASSERT_EQ(::chmod(h.policy_path().c_str(), mode), 0);
    ASSERT_EQ(::chown(h.policy_path().c_str(), owner, 0), 0);
    Conn refused = person();
    EXPECT_TRUE(refused.closed_silently());
  };
  refused_with(R"({"DisableSessions":1})", 0644);
  refused_with(R"({"DisableSessions":0})", 0666);
  refused_with(R"({"DisableSessions":0})", 0666);
  refused_with(R"({"DisableSessions":0})", 0644, ServiceHarness::person_uid());
  refused_with(R"({"DisableSessions":true})", 0644);

  std::filesystem::remove(h.policy_path());
  Conn admitted = person();
  EXPECT_EQ(admitted.line(), R"({"reply":"welcome","role":"session"})");

  const std::string errors = h.errors();
  const std::string from = "mirelot_broker: refused a connection from uid " +
                           std::to_string(ServiceHarness::person_uid()) + ": ";
  const std::string lines[] = {
      from + "the policy value DisableSessions is set\n",
      from + "the policy file cannot be read: " + policy + ": writable by group or others\n",
      from + "the policy file cannot be read: " + policy + ": owned by uid " +
          std::to_string(ServiceHarness::person_uid()) + "\n",
      from + "the policy value DisableSessions cannot be read: " + policy +
          ": the value DisableSessions is not a number, a text or a list of bytes\n",
  };
  for (const auto& line : lines) EXPECT_EQ(occurrences(errors, line), 1) << line << errors;
  EXPECT_EQ(occurrences(errors, "refused a connection"), std::ssize(lines)) << errors;
}

// A person's broker that cannot start (here the data folder cannot take the
// person's folder) refuses the connection, and standard error says so with
// the error, once a minute; once the folder is writable again the person is
// served.
TEST_F(BrokerService, APersonsBrokerThatCannotStartIsOneLineOnStandardError) {
  BrokerProcess broker = h.serve();
  const auto people = h.data_root() / "broker";
  ASSERT_EQ(::chmod(people.c_str(), 0500), 0);
  for (int i = 0; i < 2; ++i) {
    Conn refused = person();
    EXPECT_TRUE(refused.closed_silently());
  }
  ASSERT_EQ(::chmod(people.c_str(), 0700), 0);
  Conn admitted = person();
  EXPECT_EQ(admitted.line(), R"({"reply":"welcome","role":"session"})");

  const std::string errors = h.errors();
  const std::string uid = std::to_string(ServiceHarness::person_uid());
  const std::string line = "mirelot_broker: refused a connection from uid " + uid +
                           ": the person's broker could not start: create folder " + (people / uid).string() +
                           ": Permission denied (os error 13)\n";
  EXPECT_EQ(occurrences(errors, line), 1) << errors;
  EXPECT_EQ(occurrences(errors, "refused a connection"), 1) << errors;
}

// A send that the data folder cannot take (here an inbox folder the broker
// may not write) is refused as failed, and standard error says which file
// could not be written for whom, in which operation, and why; the same
// failure again within the minute adds no line.
TEST_F(BrokerService, AFailedWriteIsOneLineOnStandardError) {
  BrokerProcess broker = h.serve();
  Conn alpha = session("alpha");
  Conn beta = session("beta");
  const std::string person = std::to_string(ServiceHarness::person_uid());
  const auto inbox = h.data_root() / "broker" / person / "inbox";
  ASSERT_EQ(::chmod(inbox.c_str(), 0500), 0);
  for (int i = 0; i < 2; ++i) {
    alpha.send(request({protocol::Request::Send{"beta", std::nullopt, "look at this"}}));
    auto r = reply(alpha);
    auto* refused = r ? std::get_if<protocol::Reply::Refused>(&r->value) : nullptr;
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->code, protocol::RefusalCode::Failed);
  }
  ASSERT_EQ(::chmod(inbox.c_str(), 0700), 0);

  const std::string errors = h.errors();
  EXPECT_EQ(occurrences(errors, "could not write"), 1) << errors;
  const auto at = errors.find("mirelot_broker: could not write " + inbox.string() + "/");
  ASSERT_NE(at, std::string::npos) << errors;
  const std::string line = errors.substr(at, errors.find('\n', at) - at);
  EXPECT_NE(line.find(".json for uid " + person + " (send): create " + inbox.string() + "/"), std::string::npos)
      << line;
  EXPECT_TRUE(line.ends_with(".tmp: Permission denied (os error 13)")) << line;

  // Nothing is lost: with the folder writable again the send goes through.
  alpha.send(request({protocol::Request::Send{"beta", std::nullopt, "look at this"}}));
  auto r = reply(alpha);
  EXPECT_TRUE(r && std::holds_alternative<protocol::Reply::Sent>(r->value));
}

// Sixteen clients may wait for admission, at most eight of one account; a
// client over either bound is closed at once, and a place that comes free is
// taken again. A silent client is closed three seconds after it came.
//
// "At once" is told apart from the three seconds by order: the clients that
// came earlier, whose time runs out first, are still waiting when the one
// over the bound has been closed.
TEST_F(BrokerService, SilentClientsAreBoundedInNumberAndTime) {
  BrokerProcess broker = h.serve();
  const auto start = Clock::now();
  std::vector<Conn> silent = connect_many_as(h.broker_socket(), ServiceHarness::person_uid(0),
                                             ServiceHarness::person_uid(0), 9);
  // The ninth of one account, while its eight wait unanswered.
  Conn ninth = std::move(silent.back());
  silent.pop_back();
  EXPECT_TRUE(ninth.closed_silently());
  for (auto& c : silent) EXPECT_TRUE(c.waiting());

  for (auto& c : connect_many_as(h.broker_socket(), ServiceHarness::person_uid(1), ServiceHarness::person_uid(1), 8)) {
    silent.push_back(std::move(c));
  }
  // The seventeenth, of an account holding no place.
  Conn seventeenth = connect_as(h.broker_socket(), ServiceHarness::person_uid(2), ServiceHarness::person_uid(2));
  EXPECT_TRUE(seventeenth.closed_silently());
  for (auto& c : silent) EXPECT_TRUE(c.waiting());

  silent.back().close();
  silent.pop_back();
  Conn admitted = welcomed_when_free(1);

  // The first silent client's three seconds: not before, and it is closed.
  EXPECT_TRUE(silent.front().closed_silently(milliseconds(30'000)));
  EXPECT_GE(Clock::now() - start, milliseconds(2900));
}

// While another account holds its eight places, a person's eight clients,
// all waiting at once, are greeted; so are they while root, a no-person,
// tries sixteen silent clients, each closed at accept without a place.
TEST_F(BrokerService, APersonIsGreetedWhileOtherAccountsHoldSilentClients) {
  BrokerProcess broker = h.serve();
  std::vector<Conn> other = connect_many_as(h.broker_socket(), ServiceHarness::person_uid(1),
                                            ServiceHarness::person_uid(1), 8);
  for (auto& c : connect_many_as(h.broker_socket(), 0, 0, 16)) EXPECT_TRUE(c.closed_silently());
  for (auto& c : other) EXPECT_TRUE(c.waiting());

  std::vector<Conn> mine = connect_many_as(h.broker_socket(), ServiceHarness::person_uid(0),
                                           ServiceHarness::person_uid(0), 8);
  for (auto& c : mine) ASSERT_TRUE(c.send(R"({"role":"session"})"));
  for (auto& c : mine) EXPECT_EQ(c.line(), R"({"reply":"welcome","role":"session"})");
}

// One person may hold 96 connections at a time; the 97th is closed without a
// byte while the others, and other people, go on.
TEST_F(BrokerService, APersonHoldsAtMost96Connections) {
  BrokerProcess broker = h.serve();
  std::vector<Conn> open = welcomed(0, 96);
  ASSERT_EQ(open_count(open), 96);
  Conn extra = person();
  EXPECT_TRUE(extra.closed_silently());
  Conn other = person(protocol::Role::Control, 1);
  EXPECT_EQ(other.line(), R"({"reply":"welcome","role":"control"})");
  open.front().send(request({protocol::Request::Ping{}}));
  EXPECT_EQ(open.front().line(), R"({"reply":"pong"})");

  open.back().close();
  Conn again = welcomed_when_free();
}

// Started with a soft limit on open descriptors far below its hard one, the
// broker raises it: more connections than the usual limit of 1,024 are
// welcomed and served at once, spread over people as their limit of 96
// requires.
TEST_F(BrokerService, ServesConnectionsPastTheUsualDescriptorLimit) {
  constexpr int kConnections = 1'100;
  constexpr rlim_t kOwnFiles = 4'096;
  // This process holds its end of every connection.
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  own.rlim_cur = std::max(own.rlim_cur, kOwnFiles);
  own.rlim_max = std::max(own.rlim_max, kOwnFiles);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
  h.open_file_soft_limit = 256;
  BrokerProcess broker = h.serve();

  // A broker out of descriptors accepts nothing more: no welcome comes.
  std::vector<Conn> open;
  for (int n = 0; std::ssize(open) < kConnections; ++n) {
    const int count = std::min(96, kConnections - static_cast<int>(open.size()));
    std::ranges::move(welcomed(n, count), std::back_inserter(open));
    ASSERT_EQ(open_count(open), n * 96 + count) << "person " << n;
  }
  for (auto& c : open) ASSERT_TRUE(c.send(request({protocol::Request::Ping{}})));
  for (auto& c : open) ASSERT_EQ(c.line(), R"({"reply":"pong"})");
}

TEST_F(BrokerService, StopsOnSigtermAndLogsItsLines) {
  BrokerProcess broker = h.serve();
  Conn c = session("alpha");  // a person with running tasks
  broker.signal(SIGTERM);
  EXPECT_EQ(broker.wait_exit(), 0);
  EXPECT_EQ(h.log(), "started as " + h.broker_account().name() +
                         ", holding no capabilities\nlistening\nstopped\n");
  EXPECT_FALSE(std::filesystem::exists(h.broker_socket()));
}

// A second start while a broker serves ends before it opens the log: the
// serving broker's log is neither written nor trimmed (it is over the size
// at which an opening starts it afresh).
TEST_F(BrokerService, SecondInstanceOnTheSameRunFolderEndsWith13) {
  BrokerProcess first = h.serve();
  std::ofstream(h.log_path(), std::ios::app) << std::string(1 << 20, '.') << "\n";
  const std::string before = h.log();
  BrokerProcess second = h.start(h.broker_account().uid(), h.broker_account().gid());
  EXPECT_EQ(second.wait_exit(), 13);
  EXPECT_EQ(h.log(), before);
  // The first one still serves.
  Conn c = person();
  EXPECT_EQ(c.line(), R"({"reply":"welcome","role":"session"})");
  EXPECT_EQ(h.errors(), "mirelot_broker: listening on " + h.broker_socket().string() +
                            "\nmirelot_broker: could not take the sockets in " + h.run_dir().string() +
                            ": another instance serves " + h.broker_socket().string() + " (exit code 13)\n");
}

// A socket that cannot be made while no other broker serves is logged.
TEST_F(BrokerService, ASocketThatCannotBeMadeEndsWith13InTheLog) {
  std::ofstream(h.consent_socket()) << "not a socket";
  EXPECT_EQ(h.start(h.broker_account().uid(), h.broker_account().gid()).wait_exit(), 13);
  EXPECT_EQ(h.log(), "started as " + h.broker_account().name() +
                         ", holding no capabilities\ncould not take the sockets\n");
  EXPECT_EQ(h.errors(), "mirelot_broker: could not take the sockets in " + h.run_dir().string() +
                            ": not a socket, left alone: " + h.consent_socket().string() + " (exit code 13)\n");
}

// The self-checks end the run before anything is logged.
TEST_F(BrokerService, SelfChecksEndTheRun) {
  // Not the broker's account: root, or another account than the one named.
  EXPECT_EQ(h.start(0, 0).wait_exit(), 10);
  EXPECT_EQ(h.start(h.broker_account().uid(), h.broker_account().gid(), {},
                    h.environment(h.window_account().name()))
                .wait_exit(),
            10);
  // A data root open to others.
  std::filesystem::permissions(h.data_root(), std::filesystem::perms(0755));
  EXPECT_EQ(h.start(h.broker_account().uid(), h.broker_account().gid()).wait_exit(), 12);
  EXPECT_FALSE(std::filesystem::exists(h.log_path()));
  // No data root at all: --prepare-folders makes it, the service never does.
  std::filesystem::remove_all(h.data_root());
  EXPECT_EQ(h.start(h.broker_account().uid(), h.broker_account().gid()).wait_exit(), 12);
  EXPECT_FALSE(std::filesystem::exists(h.data_root()));

  // Each failed check wrote one line naming its reason.
  const std::string errors = h.errors();
  EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 4) << errors;
  EXPECT_NE(errors.find("not running as the broker's account " + h.broker_account().name() + " (exit code 10)\n"),
            std::string::npos)
      << errors;
  EXPECT_NE(errors.find("is missing or open to others"), std::string::npos) << errors;
}

// A window account that does not exist is told once at the start; the
// broker serves all the same.
TEST_F(BrokerService, AMissingWindowAccountIsOneLineAtTheStart) {
  const std::string missing = "mle2e-no-such-window";
  std::vector<std::string> env = h.environment();
  for (auto& variable : env) {
    if (variable.starts_with("MIRELOT_WINDOW_ACCOUNT=")) variable = "MIRELOT_WINDOW_ACCOUNT=" + missing;
  }
  BrokerProcess broker = h.start(h.broker_account().uid(), h.broker_account().gid(), {}, env);
  const auto until = Clock::now() + milliseconds(10'000);
  while (Clock::now() < until && h.log().find("listening\n") == std::string::npos) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  Conn c = person();
  EXPECT_EQ(c.line(), R"({"reply":"welcome","role":"session"})");
  EXPECT_TRUE(std::filesystem::exists(h.consent_socket()));
  EXPECT_EQ(h.errors(), "mirelot_broker: the window's account " + missing +
                            " does not exist; the approval window cannot connect until it does\n"
                            "mirelot_broker: listening on " +
                            h.broker_socket().string() + "\n");
}

TEST_F(BrokerService, PrepareFoldersSetsAnOpenRootAside) {
  // Making the root, and finding it closed, are silent.
  EXPECT_EQ(h.prepare(), 0);
  EXPECT_EQ(h.errors(), "");
  std::filesystem::permissions(h.data_root(), std::filesystem::perms(0755));
  EXPECT_EQ(h.prepare(), 0);
  struct stat st{};
  ASSERT_EQ(::stat(h.data_root().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, h.broker_account().uid());
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::vector<std::filesystem::path> aside;
  for (const auto& e : std::filesystem::directory_iterator(h.data_root().parent_path())) {
    if (e.path().filename().string().starts_with("Mirelot.set-aside-")) aside.push_back(e.path());
  }
  ASSERT_EQ(aside.size(), 1u);
  // One line says which folder went where, and why.
  EXPECT_EQ(h.errors(), "The data folder " + h.data_root().string() +
                            " was open to others (closed means a folder, not a link, owned by root or " +
                            h.broker_account().name() +
                            ", with no group or other permissions and no access list): it was set aside as " +
                            aside[0].string() + " and an empty one was made in its place\n");

  // An account that does not exist cannot own a root.
  auto env = h.environment("mirelot-no-such-account");
  EXPECT_EQ(h.start(0, 0, {"--prepare-folders"}, env).wait_exit(), 1);
}

// The approval window's connection, with the launcher's socket served by a
// stand-in and the window played by clients as the window's account.
class WindowConnection : public BrokerService {
 protected:
  void SetUp() override {
    BrokerService::SetUp();
    if (IsSkipped()) return;
    launcher.emplace(h.launcher_socket());
    h.event_tick = kTick;
    broker = h.serve();
  }

  // The event task's period here: the window checks it makes come often.
  static constexpr milliseconds kTick{100};

  // A window client as `uid` that sent `nonce`.
  Conn window(const std::string& nonce, std::optional<uid_t> uid = std::nullopt,
              const std::optional<CgroupStandIn>& cgroup = {}) {
    const uid_t as = uid.value_or(h.window_account().uid());
    Conn c = connect_as(h.consent_socket(), as, as == 0 ? 0 : h.window_account().gid(), cgroup);
    EXPECT_TRUE(c.ok());
    c.send(R"({"nonce":")" + nonce + R"("})");
    return c;
  }

  // Two sessions of the person; "alpha" sends "beta" `count` messages that
  // wait for the person (automatic delivery starts off). The last one's id.
  std::string waiting_message(Conn& alpha, Conn& beta, int n = 0, int count = 1) {
    alpha = session("alpha", n);
    beta = session("beta", n);
    std::string id;
    for (int i = 0; i < count; ++i) {
      alpha.send(request({protocol::Request::Send{"beta", std::nullopt, "look at this"}}));
      auto r = reply(alpha);
      auto* sent = r ? std::get_if<protocol::Reply::Sent>(&r->value) : nullptr;
      EXPECT_TRUE(sent != nullptr && std::holds_alternative<protocol::SentState::Waiting>(sent->state.value));
      id = sent ? sent->id : "";
    }
    return id;
  }

  // A control app of the person `n`, once the person's event task has dealt
  // with every event before it: the task answers the ask whether files from
  // a computer are known at once, after the events ahead of it.
  Conn control_after_events(int n) {
    Conn control = person(protocol::Role::Control, n);
    EXPECT_EQ(control.line(), R"({"reply":"welcome","role":"control"})");
    control.send(request({protocol::Request::AskAbout{
        protocol::AppAsk{protocol::AppAsk::FilesKnownFrom{"AAAA-BBBB-CCCC-DDDD-EEEE"}}, false}}));
    auto r = reply(control);
    EXPECT_TRUE(r && std::holds_alternative<protocol::Reply::Answered>(r->value));
    return control;
  }

  // How many of the notices the control app `control` is shown say the
  // approval window failed.
  std::ptrdiff_t window_failed_notices(Conn& control) {
    control.send(request({protocol::Request::Notices{}}));
    auto r = reply(control);
    auto* notices = r ? std::get_if<protocol::Reply::Notices>(&r->value) : nullptr;
    EXPECT_NE(notices, nullptr);
    if (notices == nullptr) return -1;
    return std::ranges::count_if(notices->notices, [](const bridge::records::Notice& n) {
      return n.what.get<bridge::records::NoticeKind::ApprovalWindowFailed>() != nullptr;
    });
  }

  std::optional<LauncherStandIn> launcher;
  BrokerProcess broker;
};

TEST_F(WindowConnection, AnsweredApprovalMakesTheMessageReady) {
  const CgroupStandIn in_session = login_session(0, "7");
  Conn alpha, beta;
  const std::string id = waiting_message(alpha, beta);
  auto nonces = launcher->wait_for(1);
  ASSERT_EQ(nonces.size(), 1u);

  // Another account with the right nonce is closed; the nonce stays usable.
  Conn intruder = window(nonces[0], 0);
  EXPECT_TRUE(intruder.closed_silently());

  Conn w = window(nonces[0], std::nullopt, in_session);
  w.send(R"({"op":"next"})");
  const std::string shown = w.line();
  EXPECT_NE(shown.find(R"("reply":"show")"), std::string::npos) << shown;
  EXPECT_NE(shown.find(id), std::string::npos) << shown;
  w.send(R"({"op":"answer","id":")" + id + R"(","yes":true})");
  EXPECT_EQ(w.line(), R"({"reply":"done"})");
  w.send(R"({"op":"next"})");
  EXPECT_EQ(w.line(), R"({"reply":"nothing"})");

  beta.send(request({protocol::Request::ReadInbox{}}));
  auto r = reply(beta);
  auto* delivery = r ? std::get_if<protocol::Reply::Delivery>(&r->value) : nullptr;
  ASSERT_NE(delivery, nullptr);
  ASSERT_EQ(delivery->messages.size(), 1u);
  EXPECT_EQ(delivery->messages[0].id, id);

  // The nonce served once.
  w.close();
  Conn again = window(nonces[0], std::nullopt, in_session);
  EXPECT_TRUE(again.closed_silently());
}

// A person's session program runs in an app scope under the person's own
// service manager: the window is started in the person's display session, as
// the login manager records it, and the window placed in that session's
// scope is admitted. Another person's forged scope of that session's name
// gets no window there, but one in that person's own display session.
TEST_F(WindowConnection, WindowIsStartedInTheDisplaySessionOfTheCallersUid) {
  const std::string ann = std::to_string(ServiceHarness::person_uid(0));
  const std::string bo = std::to_string(ServiceHarness::person_uid(1));
  const CgroupStandIn ann_session = login_session(0, "7");
  login_session(1, "8");
  cgroups[0] = "0::/user.slice/user-" + ann + ".slice/user@" + ann + ".service/app.slice/app-ide.scope\n";
  cgroups[1] = "0::/user.slice/user-" + bo + ".slice/user@" + bo + ".service/app.slice/session-7.scope\n";

  Conn alpha, beta;
  const std::string id = waiting_message(alpha, beta);
  auto nonces = launcher->wait_for(1);
  ASSERT_EQ(nonces.size(), 1u);
  EXPECT_EQ(launcher->sessions()[0], "7");
  Conn w = window(nonces[0], std::nullopt, ann_session);
  w.send(R"({"op":"next"})");
  const std::string shown = w.line();
  EXPECT_NE(shown.find(id), std::string::npos) << shown;

  Conn bo_alpha, bo_beta;
  waiting_message(bo_alpha, bo_beta, 1);
  nonces = launcher->wait_for(2);
  ASSERT_EQ(nonces.size(), 2u);
  EXPECT_EQ(launcher->sessions()[1], "8");
}

// A window that ends at once, before any request, does not start the launch
// limit afresh: three launches come, the fourth is held back.
TEST_F(WindowConnection, WindowsThatDieAtOnceAreNotLaunchedForEver) {
  const CgroupStandIn in_session = login_session(0, "7");
  Conn alpha, beta;
  waiting_message(alpha, beta);
  for (std::size_t n = 1; n <= 3; ++n) {
    auto nonces = launcher->wait_for(n);
    ASSERT_EQ(nonces.size(), n);
    // Admitted with the whole hello in, then gone: the next launch comes
    // once the broker has seen both.
    window(nonces.back(), std::nullopt, in_session).close();
  }
  // Several of the event task's window checks go by without a launch.
  std::this_thread::sleep_for(kTick * 5);
  EXPECT_EQ(launcher->nonces().size(), 3u);
}

// Why no window comes is told once, however many messages wait: one line on
// standard error beside one notice for the control app. A person in a login
// session whose launches the launcher refuses is told the launcher's cause
// (the launches go on, at most three a minute, and a tick may make one before
// the message's own turn, so they are not counted); a person in none is
// told so, and no launch is asked for.
TEST_F(WindowConnection, GivingUpLaunchingIsOneLineOnStandardError) {
  const std::string ann = std::to_string(ServiceHarness::person_uid(0));
  const std::string bo = std::to_string(ServiceHarness::person_uid(1));
  login_session(0, "7");
  launcher->answer = 20;
  const std::string lines[] = {
      "mirelot_broker: gave up starting the approval window for uid " + ann +
          ": the launch failed: the launcher refused the start with code 20: the launcher refused the request (no "
          "record or no display for the session, or a malformed request; its own line says which)\n",
      "mirelot_broker: no approval window for uid " + bo +
          ": it has no login session; messages that need the person's approval wait until it has one\n",
  };
  Conn alpha, beta, bo_alpha, bo_beta;
  waiting_message(alpha, beta, 0, 20);
  waiting_message(bo_alpha, bo_beta, 1, 20);
  Conn ann_control = control_after_events(0);
  Conn bo_control = control_after_events(1);

  EXPECT_EQ(window_failed_notices(ann_control), 1);
  EXPECT_EQ(window_failed_notices(bo_control), 1);
  const auto sessions = launcher->sessions();
  EXPECT_FALSE(sessions.empty());
  EXPECT_TRUE(std::ranges::all_of(sessions, [](const std::string& s) { return s == "7"; }))
      << "a person in no login session is not launched for";
  // With the line that says where the broker listens, nothing else.
  const std::string errors = h.errors();
  for (const std::string& line : lines) EXPECT_EQ(occurrences(errors, line), 1) << errors;
  EXPECT_EQ(errors.find("mirelot_broker: listening on " + h.broker_socket().string() + "\n"), 0u) << errors;
  EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 3) << errors;
}

#else

TEST(BrokerService, NeedsTheProgram) { GTEST_SKIP() << "mirelot_broker is not built"; }

#endif

}  // namespace
