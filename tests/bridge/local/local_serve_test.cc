// A standalone broker on its own socket in a temporary folder, driven only
// through real socket clients: the hello, the role gate, the line caps, the
// exchange between two sessions, deliveries that never reached their
// client, the watch and link streams, the ask wait and the greeting limit.

#include "bridge/local/local.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/async_runtime.h"
#include "bridge/async/lanes.h"
#include "bridge/broker/sessions.h"
#include "bridge/records/identity.h"
#include "platform/fs.h"
#include "support/folder_privacy.h"
#include "support/line_client.h"
#include "support/temp_dir.h"

namespace bridge::local {
namespace {

using async::testing::eventually;
using async::testing::Runtime;
using namespace std::chrono_literals;
using protocol::Reply;
using protocol::Request;
using protocol::RefusalCode;
using protocol::Role;
using testing_support::as;
using testing_support::LineClient;
using testing_support::TempDir;

Request ping() { return Request{Request::Ping{}}; }
Request register_as(std::string name) { return Request{Request::Register{std::move(name), records::Tool::Claude}}; }
Request send_to(std::string to, std::string text) {
  return Request{Request::Send{std::move(to), std::nullopt, std::move(text)}};
}
Request read_inbox() { return Request{Request::ReadInbox{}}; }

std::optional<RefusalCode> refusal(const std::optional<Reply>& reply) {
  auto refused = as<Reply::Refused>(reply);
  if (!refused) return std::nullopt;
  return refused->code;
}

// What a fixture's broker is started with.
struct Options {
  bool walled = false;
  std::chrono::milliseconds hello_timeout = 3s;
  std::chrono::milliseconds ask_wait = ASK_WAIT;
  bool link = false;
};

class StandaloneTest : public ::testing::Test {
 protected:
  void start(Options setup = {}) {
    auto settings = broker::default_settings(dir / "person", "Desk");
    settings.walled = setup.walled;
    settings.limits.hello_timeout = broker::Duration::of_ms(setup.hello_timeout.count());
    if (setup.link) {
      std::filesystem::create_directories(dir / "person");
      auto serial = identity::load_computer_serial(dir / "person");
      ASSERT_TRUE(serial.has_value());
      settings.link = link::LinkHandle(*serial);
    }
    // Connections run on lanes of their own, away from the accept loop and
    // the tick, as a served broker spreads them.
    ServeOptions options;
    options.ask_wait = setup.ask_wait;
    options.connection_executor = [this] { return lanes.next(); };
    broker::Environment environment;
    environment.folder_privacy = testing_support::test_folder_privacy();
    auto started = Standalone::start(runtime.executor(), std::move(settings), std::move(environment), options);
    ASSERT_TRUE(started.has_value()) << started.error().text();
    standalone = std::move(*started);
  }

  void TearDown() override {
    if (standalone) runtime.run(standalone->stop());
  }

  broker::Broker& broker() { return *standalone->broker(); }

  LineClient connect() {
    auto client = LineClient::connect(standalone->socket_path());
    EXPECT_TRUE(client.has_value());
    return std::move(*client);
  }

  // A connection past its hello with the given role.
  LineClient client(Role role) {
    LineClient c = connect();
    auto welcome = c.hello(role == Role::Session ? broker().session_token : broker().control_token);
    EXPECT_EQ(as<Reply::Welcome>(welcome), Reply::Welcome{role});
    return c;
  }

  // A session connection registered under `name`, with automatic delivery
  // on (as the person's yes in the approval window would set it).
  LineClient session(const std::string& name) {
    LineClient c = client(Role::Session);
    EXPECT_EQ(as<Reply::Registered>(c.request(register_as(name))), Reply::Registered{name});
    auto state = broker().state.lock();
    state->sessions.at(name).auto_delivery = true;
    return c;
  }

  bool online(const std::string& name) {
    auto state = broker().state.lock();
    auto found = state->sessions.find(name);
    return found != state->sessions.end() && found->second.connection.has_value();
  }

  TempDir dir;
  Runtime runtime;
  async::Lanes lanes{3};
  std::unique_ptr<Standalone> standalone;
};

TEST_F(StandaloneTest, PublishesTheSocketInTheAccessFilesAndRemovesAllAtStop) {
  start();
  const auto bridge_dir = dir / "person" / "bridge";
  for (auto [file, token] : {std::pair{"session.json", broker().session_token},
                             std::pair{"control.json", broker().control_token}}) {
    auto text = platform::fs::read_file(bridge_dir / file);
    ASSERT_TRUE(text.has_value()) << file;
    // The endpoint as a JSON string: a pipe's name has backslashes.
    std::string endpoint;
    for (char c : standalone->socket_path().string()) endpoint += c == '\\' ? std::string("\\\\") : std::string(1, c);
    EXPECT_EQ(*text, "{\"endpoint\":\"" + endpoint + "\",\"token\":\"" + token + "\"}");
  }
  runtime.run(standalone->stop());
  // The endpoint went with the accept loop.
  EXPECT_FALSE(LineClient::connect(standalone->socket_path()).has_value());
  EXPECT_FALSE(std::filesystem::exists(bridge_dir / "session.json"));
  EXPECT_FALSE(std::filesystem::exists(bridge_dir / "control.json"));
  standalone.reset();
}

TEST_F(StandaloneTest, TheTokenGivesTheRoleAndWelcomeComesFirst) {
  start();
  for (Role role : {Role::Session, Role::Control}) {
    LineClient c = client(role);
    EXPECT_TRUE(as<Reply::Pong>(c.request(ping())));
    EXPECT_TRUE(as<Reply::Sessions>(c.request(Request{Request::ListSessions{}})));
  }
  // A request sent in the same write as the hello is answered after welcome.
  LineClient both = connect();
  both.send_raw("{\"token\":\"" + broker().control_token + "\"}\n{\"op\":\"ping\"}\n");
  EXPECT_EQ(as<Reply::Welcome>(both.read_reply()), Reply::Welcome{Role::Control});
  EXPECT_TRUE(as<Reply::Pong>(both.read_reply()));
}

TEST_F(StandaloneTest, AWrongHelloIsClosedWithoutAWord) {
  start();
  std::string changed = broker().session_token;
  changed[10] = changed[10] == 'a' ? 'b' : 'a';
  const std::string padded_token = "{\"token\":\"" + broker().session_token + "\"," + "\"x\":\"";
  std::string exactly_1024 = padded_token + std::string(1024 - padded_token.size() - 2, 'y') + "\"}";
  ASSERT_EQ(exactly_1024.size(), 1024u);
  std::string over_1024 = padded_token + std::string(1024 - padded_token.size() - 1, 'y') + "\"}";

  LineClient accepted = connect();
  accepted.send_line(exactly_1024);
  EXPECT_EQ(as<Reply::Welcome>(accepted.read_reply()), Reply::Welcome{Role::Session});

  for (const std::string& line : {over_1024, "{\"token\":\"" + changed + "\"}",
                                  "{\"token\":\"" + broker().session_token.substr(1) + "\"}",
                                  std::string("{\"role\":\"session\"}"), std::string("")}) {
    SCOPED_TRACE(line.substr(0, 40));
    LineClient refused = connect();
    refused.send_line(line);
    EXPECT_TRUE(refused.closed_by_broker());
  }
}

TEST_F(StandaloneTest, TheRoleGateRefusesBeforeAnythingElse) {
  start();
  LineClient control = client(Role::Control);
  EXPECT_EQ(refusal(control.request(send_to("a", "hi"))), RefusalCode::NotAllowed);
  EXPECT_EQ(refusal(control.request(read_inbox())), RefusalCode::NotAllowed);
  EXPECT_EQ(refusal(control.request(register_as("a"))), RefusalCode::NotAllowed);
  // ask_about belongs to the walled road only.
  EXPECT_EQ(refusal(control.request(Request{Request::AskAbout{protocol::AppAsk{protocol::AppAsk::Sharing{}}, false}})),
            RefusalCode::NotAllowed);
  // link needs a link port, which this broker has not.
  EXPECT_EQ(refusal(control.request(Request{Request::Link{}})), RefusalCode::NotAllowed);

  LineClient session = client(Role::Session);
  EXPECT_EQ(refusal(session.request(Request{Request::Inbox{}})), RefusalCode::NotAllowed);
  EXPECT_EQ(refusal(session.request(Request{Request::Watch{}})), RefusalCode::NotAllowed);
  EXPECT_EQ(refusal(session.request(send_to("b", "hi"))), RefusalCode::NotRegistered);
  EXPECT_EQ(refusal(session.request(read_inbox())), RefusalCode::NotRegistered);
  EXPECT_EQ(refusal(session.request(register_as("bad/name"))), RefusalCode::BadName);
  EXPECT_EQ(as<Reply::Registered>(session.request(register_as("a"))), Reply::Registered{"a"});
  EXPECT_EQ(refusal(session.request(register_as("b"))), RefusalCode::NotAllowed);
  EXPECT_TRUE(online("a"));
  EXPECT_FALSE(online("b"));
  EXPECT_EQ(refusal(session.request(send_to("a", "hi"))), RefusalCode::ToSelf);
}

TEST_F(StandaloneTest, LinesUpToTheCapAreServedAndLongerOnesRefusedWithoutEndingTheConnection) {
  start();
  LineClient c = client(Role::Control);
  const std::string ping_line = "{\"op\":\"ping\"}";
  const std::string at_cap = ping_line + std::string(transport::REQUEST_LINE_MAX - ping_line.size(), ' ');
  c.send_line(at_cap);
  EXPECT_TRUE(as<Reply::Pong>(c.read_reply()));
  c.send_line(at_cap + " ");
  EXPECT_EQ(refusal(c.read_reply()), RefusalCode::TooLong);
  c.send_line("");
  EXPECT_EQ(refusal(c.read_reply()), RefusalCode::BadRequest);
  c.send_line("{\"op\":\"PING\"}");
  EXPECT_EQ(refusal(c.read_reply()), RefusalCode::BadRequest);
  EXPECT_TRUE(as<Reply::Pong>(c.request(ping())));
}

TEST_F(StandaloneTest, TwoSessionsWithAutomaticDeliveryExchangeMessages) {
  start();
  LineClient a = session("a");
  LineClient b = session("b");
  for (int round = 0; round < 3; ++round) {
    auto sent = as<Reply::Sent>(a.request(send_to("b", "from a " + std::to_string(round))));
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->state, protocol::SentState{protocol::SentState::Ready{}});
    auto delivery = as<Reply::Delivery>(b.request(read_inbox()));
    ASSERT_TRUE(delivery);
    ASSERT_EQ(delivery->messages.size(), 1u);
    EXPECT_EQ(delivery->messages[0].id, sent->id);
    EXPECT_EQ(delivery->messages[0].from_session, "a");
    EXPECT_NE(delivery->messages[0].framed.find("from a " + std::to_string(round)), std::string::npos);

    ASSERT_TRUE(as<Reply::Sent>(b.request(send_to("a", "from b"))));
    auto back = as<Reply::Delivery>(a.request(read_inbox()));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->messages.size(), 1u);
  }
  // Closing a session's connection takes it offline.
  a.close();
  EXPECT_TRUE(eventually([&] { return !online("a"); }));
  EXPECT_TRUE(online("b"));
}

TEST_F(StandaloneTest, EachConnectionHasItsOwnNumberAndNameTakenFromTheBroker) {
  start();
  LineClient first = session("a");
  LineClient second = client(Role::Session);
  // The name is held by an online session: the second gets another one.
  auto registered = as<Reply::Registered>(second.request(register_as("a")));
  ASSERT_TRUE(registered);
  EXPECT_NE(registered->name, "a");
  std::uint64_t first_number = 0, second_number = 0;
  {
    auto state = broker().state.lock();
    first_number = state->sessions.at("a").connection.value_or(0);
    second_number = state->sessions.at(registered->name).connection.value_or(0);
  }
  EXPECT_LT(first_number, second_number);
  first.close();
  ASSERT_TRUE(eventually([&] { return !online("a"); }));
  EXPECT_TRUE(online(registered->name));
  // A refused registration leaves the connection free to register again.
  LineClient third = client(Role::Session);
  EXPECT_EQ(refusal(third.request(register_as(""))), RefusalCode::BadName);
  EXPECT_EQ(as<Reply::Registered>(third.request(register_as("c"))), Reply::Registered{"c"});
}

TEST_F(StandaloneTest, OnTheWalledRoadListingsCarryNoBodies) {
  start({.walled = true});
  LineClient a = session("a");
  LineClient b = client(Role::Session);
  ASSERT_TRUE(as<Reply::Registered>(b.request(register_as("b"))));
  ASSERT_TRUE(as<Reply::Sent>(a.request(send_to("b", "a secret body"))));
  LineClient control = client(Role::Control);
  auto listing = as<Reply::Inbox>(control.request(Request{Request::Inbox{}}));
  ASSERT_TRUE(listing);
  ASSERT_EQ(listing->entries.size(), 1u);
  EXPECT_EQ(listing->entries[0].body, "");
  EXPECT_EQ(listing->entries[0].from_session, "a");
  auto outbox = as<Reply::Outbox>(control.request(Request{Request::Outbox{}}));
  ASSERT_TRUE(outbox);
  EXPECT_TRUE(outbox->entries.empty());
  // The stored message keeps its body.
  auto state = broker().state.lock();
  EXPECT_EQ(state->inbox.begin()->second.body, "a secret body");
}

// A delivery is delivered in memory at once and on disk only once its
// client has read the reply: a client that goes away without reading gets
// the messages back as ready in both places, one that reads does not.
TEST_F(StandaloneTest, ADeliveryIsWrittenAsDeliveredOnlyOnceTheClientReadIt) {
  start();
  LineClient a = session("a");
  std::optional<Reply::Sent> sent;
  std::string id;
  auto in_memory = [&] { return broker().state.lock()->inbox.at(id).state; };
  auto on_disk = [&] {
    auto state = broker().state.lock();
    for (const auto& e : store::load_inbox(state->store).records) {
      if (e.id == id) return e.state;
    }
    return records::MessageState::Deleted;
  };
  {
    LineClient b = session("b");
    ASSERT_TRUE(sent = as<Reply::Sent>(a.request(send_to("b", "hello"))));
    id = sent->id;
    // Asks for its messages and goes away without reading the answer.
    b.send_line(protocol::write_request(read_inbox()));
    ASSERT_TRUE(eventually([&] { return in_memory() == records::MessageState::Delivered; }));
    EXPECT_EQ(on_disk(), records::MessageState::Ready);
    b.close();
  }
  ASSERT_TRUE(eventually([&] { return !online("b"); }));
  EXPECT_EQ(in_memory(), records::MessageState::Ready);
  EXPECT_EQ(on_disk(), records::MessageState::Ready);

  LineClient b = session("b");
  b.send_line(protocol::write_request(read_inbox()));
  ASSERT_TRUE(eventually([&] { return in_memory() == records::MessageState::Delivered; }));
  EXPECT_EQ(on_disk(), records::MessageState::Ready);
  auto delivery = as<Reply::Delivery>(b.read_reply());
  ASSERT_TRUE(delivery);
  ASSERT_EQ(delivery->messages.size(), 1u);
  EXPECT_EQ(delivery->messages[0].id, id);
  ASSERT_TRUE(eventually([&] { return on_disk() == records::MessageState::Delivered; }));
  // Read and closed at once: received, so not handed over again.
  b.close();
  ASSERT_TRUE(eventually([&] { return !online("b"); }));
  LineClient again = session("b");
  auto nothing = as<Reply::Delivery>(again.request(read_inbox()));
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->messages.empty());
  EXPECT_EQ(in_memory(), records::MessageState::Delivered);
  EXPECT_EQ(on_disk(), records::MessageState::Delivered);
}

TEST_F(StandaloneTest, AWatcherThatFallsBehindIsToldOnce) {
  start();
  LineClient busy = session("busy");
  LineClient watcher = client(Role::Control);
  EXPECT_TRUE(as<Reply::Done>(watcher.request(Request{Request::Watch{}})));
  // Each switch of automatic delivery is one event; the watcher reads none
  // of them until all are sent.
  LineClient control = client(Role::Control);
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(as<Reply::Done>(control.request(Request{Request::SetAuto{"busy", false}})));
  }
  // What the stream took before it fell behind comes first, then one lag
  // notice, then the newest events the broadcast keeps: all 256 of them,
  // since more than that were sent. Read by count, not by a quiet spell,
  // so that a slow machine cannot end the reading early.
  int lagged = 0;
  int before = 0;
  int after = 0;
  while (after < static_cast<int>(broker::kEventCapacity)) {
    auto event = as<Reply::Event>(watcher.read_reply());
    ASSERT_TRUE(event) << before << " events, " << lagged << " lag notices, then " << after << " events";
    if (std::holds_alternative<protocol::BridgeEvent::Lagged>(event->event.value)) {
      ++lagged;
    } else if (lagged == 0) {
      ++before;
    } else {
      ++after;
    }
  }
  EXPECT_EQ(lagged, 1);
  EXPECT_LT(before + after, 300);
  // Bytes from a watcher are thrown away; the stream goes on.
  watcher.send_line("{\"op\":\"ping\"}");
  ASSERT_TRUE(as<Reply::Done>(control.request(Request{Request::SetAuto{"busy", false}})));
  auto next = as<Reply::Event>(watcher.read_reply());
  ASSERT_TRUE(next);
  EXPECT_TRUE(std::holds_alternative<protocol::BridgeEvent::SessionsChanged>(next->event.value));
}

TEST_F(StandaloneTest, ASecondLinkHelperTakesOver) {
  start({.link = true});
  const auto serial = *identity::load_computer_serial(dir / "person");
  auto post = [&](std::string body) {
    broker().link->post(link::LinkDown{link::LinkDown::Send{serial, "mirelot.bridge.1", std::move(body)}});
  };
  LineClient first = client(Role::Control);
  EXPECT_TRUE(as<Reply::Done>(first.request(Request{Request::Link{}})));
  post("one");
  auto one = as<Reply::LinkDown>(first.read_reply());
  ASSERT_TRUE(one);
  EXPECT_EQ(std::get<link::LinkDown::Send>(one->down.value).body, "one");

  LineClient second = client(Role::Control);
  EXPECT_TRUE(as<Reply::Done>(second.request(Request{Request::Link{}})));
  EXPECT_TRUE(first.closed_by_broker());
  post("two");
  auto two = as<Reply::LinkDown>(second.read_reply());
  ASSERT_TRUE(two);
  EXPECT_EQ(std::get<link::LinkDown::Send>(two->down.value).body, "two");
}

TEST_F(StandaloneTest, AnUnansweredAskIsANoAndTheConnectionGoesOn) {
  start({.walled = true, .ask_wait = 300ms});
  LineClient control = client(Role::Control);
  control.send_line(protocol::write_request(
      Request{Request::AskAbout{protocol::AppAsk{protocol::AppAsk::Clipboard{}}, true}}));
  control.send_line(protocol::write_request(ping()));
  EXPECT_EQ(as<Reply::Answered>(control.read_reply()), (Reply::Answered{false, false}));
  EXPECT_TRUE(as<Reply::Pong>(control.read_reply()));
  // The waiter went with the time-out.
  EXPECT_TRUE(broker().asks.lock()->empty());
}

TEST_F(StandaloneTest, AnAnsweredAskGivesTheAnswer) {
  start({.walled = true});
  LineClient control = client(Role::Control);
  control.send_line(protocol::write_request(
      Request{Request::AskAbout{protocol::AppAsk{protocol::AppAsk::Files{}}, true}}));
  std::uint64_t token = 0;
  ASSERT_TRUE(eventually([&] {
    auto asks = broker().asks.lock();
    if (asks->empty()) return false;
    token = asks->begin()->first;
    return true;
  }));
  broker::answer_ask(broker(), token, true, true);
  EXPECT_EQ(as<Reply::Answered>(control.read_reply()), (Reply::Answered{true, true}));
}

TEST_F(StandaloneTest, ASilentClientIsClosedAfterTheHelloDeadline) {
  start({.hello_timeout = 300ms});
  // Taken before the connect: the broker's deadline starts at its accept,
  // which a loaded machine may run before connect() returns here.
  const auto began = std::chrono::steady_clock::now();
  LineClient silent = connect();
  EXPECT_TRUE(silent.closed_by_broker(5s));
  EXPECT_GE(std::chrono::steady_clock::now() - began, 250ms);
}

TEST_F(StandaloneTest, TheSeventeenthSilentClientIsClosedAtOnceAndServiceRecovers) {
  start({.hello_timeout = 1500ms});
  std::vector<LineClient> silent;
  for (int i = 0; i < 16; ++i) silent.push_back(connect());
  ASSERT_TRUE(eventually([&] { return broker().greeting.available() == 0; }));
  LineClient seventeenth = connect();
  const auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(seventeenth.closed_by_broker(5s));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1000ms);
  // The first sixteen are still waiting for their hello.
  EXPECT_TRUE(std::holds_alternative<LineClient::TimedOut>(silent[0].read_line(10ms)));
  for (auto& c : silent) EXPECT_TRUE(c.closed_by_broker(5s));
  LineClient later = client(Role::Session);
  EXPECT_TRUE(as<Reply::Pong>(later.request(ping())));
}

}  // namespace
}  // namespace bridge::local
