#include "mcp/tools.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/async_runtime.h"
#include "support/standin_broker.h"
#include "support/temp_dir.h"

namespace mcp {
namespace {

using bridge::async::testing::Runtime;
using mcp_testing::StandinBroker;
using mcp_testing::StandinConnection;
namespace json = bridge::json;
namespace protocol = bridge::protocol;
namespace records = bridge::records;
using namespace std::chrono_literals;

const std::string kWelcome = "{\"reply\":\"welcome\",\"role\":\"session\"}\n";

records::Notice notice(records::NoticeKind kind, std::optional<std::string> message_id = std::nullopt) {
  records::Notice n;
  n.message_id = std::move(message_id);
  n.what = std::move(kind);
  return n;
}

TEST(McpTexts, DeliveryBlocksInOrderJoinedByBlankLines) {
  using K = records::NoticeKind;
  protocol::Reply::Delivery empty;
  EXPECT_EQ(delivery_text(empty), "No new messages.");

  protocol::Reply::Delivery notices_only;
  notices_only.notices = {notice(K::Dropped{"bob", records::DropReason::InboxFull}),
                          notice(K::Damaged{3})};
  EXPECT_EQ(delivery_text(notices_only),
            "[Mirelot notice] The message unknown to bob was dropped: that session's inbox is full.\n\n"
            "[Mirelot notice] 3 stored messages could not be read and were set aside.\n\n"
            "No new messages.");

  protocol::Reply::Delivery full;
  full.messages.resize(2);
  full.messages[0].framed = "framed one";
  full.messages[1].framed = "two";
  full.more = true;
  full.waiting = 2;
  full.stopped = true;
  EXPECT_EQ(delivery_text(full),
            "framed one\n\ntwo\n\nMore messages are ready: call read_inbox again.\n\n"
            "Waiting for the person's approval, which you cannot read or approve: 2.\n\n"
            "Automatic delivery to you is stopped until the person decides.");
}

TEST(McpTexts, NoticesFillTheirFields) {
  using K = records::NoticeKind;
  const std::pair<records::Notice, std::string> cases[] = {
      {notice(K::Dropped{"bob", records::DropReason::TooOld}, "ab12"),
       "The message ab12 to bob was dropped: it waited too long."},
      {notice(K::LoopStopped{"carol", 7}),
       "Automatic delivery to this session stopped after 7 rounds of back and forth, the last with carol. The "
       "person has been asked, and messages wait for them."},
      {notice(K::AskingAgain{4, 2}),
       "Mirelot restarted. 4 messages already passed on wait for the person again, and automatic delivery is off "
       "again for 2 sessions."},
      {notice(K::NotByHand{"dave"}),
       "A press to let something through for dave was turned down: it did not come from the mouse at this "
       "computer, or from the mouse of the computer in control of it on the local network. If nobody meant to "
       "press there, a program did."},
      {notice(K::PairedThroughController{"desk", bridge::Serial{}}),
       "Messages from desk and to it always wait for you, whatever a session is set to, because it was paired "
       "through the computer in control of this one, and not with the mouse at this computer. If nobody here "
       "meant that, end the pairing. Only the mouse at this computer can lift this."},
  };
  for (const auto& [n, text] : cases) EXPECT_EQ(notice_text(n), text);
}

TEST(McpTexts, SentStatesNameTheMessageAndTheReceiverAsWritten) {
  using S = protocol::SentState;
  EXPECT_EQ(sent_text("id1", "Bob ", S{S::Waiting{true}}),
            "Mirelot holds message id1: automatic delivery to Bob  stopped because sessions kept answering each "
            "other with no person involved. The person has been asked, and Bob  has not seen it.");
  EXPECT_EQ(sent_text("id1", "bob", S{S::Waiting{false}}),
            "Mirelot has message id1. It waits for the person's approval, and bob has not seen it. Any answer "
            "arrives later: check read_inbox on a later turn.");
  EXPECT_EQ(sent_text("id1", "bob", S{S::Queued{false}}),
            "That computer is not connected now. Mirelot keeps message id1 and sends it when the connection "
            "returns. If that takes too long it is dropped, and read_inbox will say so. Any answer arrives later.");
}

TEST(McpTexts, SessionListIsIndentedJsonWithSortedKeys) {
  protocol::Reply::Sessions none;
  EXPECT_EQ(sessions_text(none, "me"), "{\n  \"computers\": [],\n  \"sessions\": [],\n  \"you\": \"me\"\n}");

  auto serial = bridge::Serial::from_canonical("0123456789ABCDEFGHJK");
  protocol::Reply::Sessions some;
  some.sessions = {
      protocol::SessionView{"al \"x\"", records::Tool::Codex, "desk", serial, true, false, true,
                            protocol::SessionStatus{true, false, 2, 0}},
      protocol::SessionView{"bé", records::Tool::Claude, "desk", serial, false, true, false, std::nullopt},
  };
  some.computers = {protocol::ComputerView{"desk", serial, true, true, false}};
  EXPECT_EQ(sessions_text(some, "me"),
            "{\n"
            "  \"computers\": [\n"
            "    {\n"
            "      \"connected\": true,\n"
            "      \"here\": true,\n"
            "      \"name\": \"desk\",\n"
            "      \"over_internet\": false,\n"
            "      \"serial\": \"0123456789ABCDEFGHJK\"\n"
            "    }\n"
            "  ],\n"
            "  \"sessions\": [\n"
            "    {\n"
            "      \"computer\": \"desk\",\n"
            "      \"here\": true,\n"
            "      \"long_offline\": true,\n"
            "      \"name\": \"al \\\"x\\\"\",\n"
            "      \"online\": false,\n"
            "      \"serial\": \"0123456789ABCDEFGHJK\",\n"
            "      \"status\": {\n"
            "        \"auto\": true,\n"
            "        \"ready\": 0,\n"
            "        \"stopped\": false,\n"
            "        \"waiting\": 2\n"
            "      },\n"
            "      \"tool\": \"Codex\"\n"
            "    },\n"
            "    {\n"
            "      \"computer\": \"desk\",\n"
            "      \"here\": false,\n"
            "      \"name\": \"bé\",\n"
            "      \"online\": true,\n"
            "      \"serial\": \"0123456789ABCDEFGHJK\",\n"
            "      \"tool\": \"Claude\"\n"
            "    }\n"
            "  ],\n"
            "  \"you\": \"me\"\n"
            "}");
}

// The stand-in broker listens on a Unix socket, which the Windows build
// does not have.
#ifndef _WIN32
/// The text and error flag of a tool result.
std::pair<std::string, bool> text_of(const json::Value& result) {
  return {result.find("content")->items.at(0).find("text")->string, result.find("isError")->boolean};
}

/// A stand-in broker reached through an access file, and a client for it.
struct BrokerSetup {
  testing_support::TempDir dir;
  std::filesystem::path socket = dir / "broker.sock";
  Runtime rt;

  BrokerSetup() {
    std::filesystem::create_directories(dir / "bridge");
    std::ofstream(dir / "bridge" / "session.json")
        << "{\"endpoint\":\"" << socket.string() << "\",\"token\":\"t\"}";
  }
  Client client() {
    Client c;
    c.args = bridge::client::Args{"me", records::Tool::Claude, dir.path()};
    c.roads.service_enabled = [] { return false; };
    c.roads.welcome_wait = 1s;
    return c;
  }
};

/// Welcomes and registers as `name`, then answers requests with `replies` in
/// order, across connections (a reply "" closes the connection instead).
mcp_testing::Script answering(std::string name, std::vector<std::string> replies) {
  auto next = std::make_shared<std::size_t>(0);
  return [name, replies, next](StandinConnection& c) -> asio::awaitable<void> {
    co_await c.line();
    co_await c.send(kWelcome);
    co_await c.line();
    std::string registered = "{\"reply\":\"registered\",\"name\":\"" + name + "\"}\n";
    co_await c.send(registered);
    while (*next < replies.size()) {
      auto request = co_await c.line();
      if (!request) co_return;
      const std::string& reply = replies[(*next)++];
      if (reply.empty()) {
        c.close();
        co_return;
      }
      std::string line = reply + "\n";
      co_await c.send(line);
    }
    co_await c.drain();
  };
}

TEST(McpSendMessage, BadArgumentsReachNobody) {
  BrokerSetup s;
  StandinBroker broker(s.socket, answering("me", {}));
  Client c = s.client();
  const char* cases[] = {"null", "5", "{}", R"({"to":"bob"})", R"({"to":5,"text":"hi"})",
                         R"({"to":"bob","text":null})"};
  for (const char* arguments : cases) {
    SCOPED_TRACE(arguments);
    auto result = s.rt.run(send_message(c, *json::parse(arguments)));
    ASSERT_TRUE(result);
    EXPECT_EQ(text_of(*result), std::make_pair(std::string("send_message needs to and text."), true));
  }
  EXPECT_EQ(broker.connections(), 0);
}

TEST(McpSendMessage, SendsWhatTheAiWroteAndAnswersEachReply) {
  BrokerSetup s;
  StandinBroker broker(s.socket,
                       answering("me", {R"({"reply":"sent","id":"m1","state":{"kind":"ready"}})",
                                        R"({"reply":"refused","code":"empty"})",
                                        R"({"reply":"refused","code":"to_self"})", R"({"reply":"pong"})", ""}));
  Client c = s.client();
  auto call = [&](const char* arguments) { return text_of(*s.rt.run(send_message(c, *json::parse(arguments)))); };
  EXPECT_EQ(call(R"({"to":" Bob","text":"hi é","computer":7})"),
            std::make_pair(std::string("Mirelot has message m1, and  Bob takes automatic delivery. It sees the "
                                       "message only when it next reads its inbox, which may be a while. Any "
                                       "answer arrives later: check read_inbox on a later turn."),
                           false));
  EXPECT_EQ(call(R"({"to":"bob","text":"","computer":""})"),
            std::make_pair(std::string("Not sent: the message is empty."), true));
  EXPECT_EQ(call(R"({"to":"me","text":"x"})"),
            std::make_pair(std::string("Not sent: a session cannot send to itself."), true));
  EXPECT_EQ(call(R"({"to":"bob","text":"x"})"),
            std::make_pair(std::string("Mirelot gave an answer that makes no sense here."), true));
  // Lost after the request went out: said once, never sent again.
  EXPECT_EQ(call(R"({"to":"bob","text":"once"})"),
            std::make_pair(std::string("The connection to Mirelot was lost. If this was a message, it may or may "
                                       "not have gone out."),
                           true));
  EXPECT_FALSE(c.connection);
  auto lines = broker.lines();
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[2], "{\"op\":\"send\",\"to\":\" Bob\",\"computer\":null,\"text\":\"hi é\"}");
  EXPECT_EQ(lines[3], "{\"op\":\"send\",\"to\":\"bob\",\"computer\":\"\",\"text\":\"\"}");
  EXPECT_EQ(broker.connections(), 1);
}

TEST(McpReadInbox, TriesOnceMoreAfterALostConnection) {
  BrokerSetup s;
  StandinBroker broker(s.socket, answering("me", {"",
                                                  R"({"reply":"pong"})",
                                                  R"({"reply":"delivery","messages":[],"more":false,"waiting":0,)"
                                                  R"("stopped":false,"notices":[]})"}));
  Client c = s.client();
  // The first try is lost; the second, on a new connection, answers pong.
  EXPECT_EQ(text_of(*s.rt.run(read_inbox(c))),
            std::make_pair(std::string("Mirelot gave an answer that makes no sense here."), true));
  EXPECT_EQ(broker.connections(), 2);
  EXPECT_TRUE(c.connection);
}

TEST(McpReadInbox, ALostConnectionAndAStoppedBrokerGiveNotRunning) {
  BrokerSetup s;
  Client c = s.client();
  {
    StandinBroker broker(s.socket, answering("me", {""}));
    ASSERT_TRUE(s.rt.run(bridge::client::connect(c)).value());
  }
  std::filesystem::remove(s.socket);
  EXPECT_EQ(text_of(*s.rt.run(read_inbox(c))),
            std::make_pair(std::string(bridge::client::failure_text(ClientFailure::NotRunning)), true));
}

TEST(McpListSessions, ShowsTheAdoptedNameAndRefusals) {
  BrokerSetup s;
  StandinBroker broker(s.socket, answering("me 2", {R"({"reply":"sessions","sessions":[],"computers":[]})",
                                                    R"({"reply":"refused","code":"not_registered"})"}));
  Client c = s.client();
  EXPECT_EQ(text_of(*s.rt.run(list_sessions(c))),
            std::make_pair(std::string("{\n  \"computers\": [],\n  \"sessions\": [],\n  \"you\": \"me 2\"\n}"),
                           false));
  EXPECT_EQ(text_of(*s.rt.run(list_sessions(c))),
            std::make_pair(std::string("Could not list: this connection has not registered a session."), true));
}

#endif  // _WIN32

}  // namespace
}  // namespace mcp
