// The tools against a stand-in broker on a real Unix socket, reached through
// an access file: what each tool sends, and the text it makes of the reply.

#include "mcp/tools.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/async_runtime.h"
#include "support/posix/standin_broker.h"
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

/// The text and error flag of a tool result.
std::pair<std::string, bool> text_of(const json::Value& result) {
  // Only the first content item's text is taken, and it is paired with isError so that one
  // EXPECT_EQ checks both the words and the flag.
  return {result.find("content")->items.at(0).find("text")->string, result.find("isError")->boolean};
}

/// A stand-in broker reached through an access file, and a client for it.
struct BrokerSetup {
  // The order of these members matters: socket is built from dir, and members are initialized in
  // the order they are declared, so dir must come first.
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
  // The counter is shared by every connection the script serves, because the lambda captures the
  // shared_ptr and not a copy of the count. With replies {"", pong}, the first connection uses
  // index 0 and closes, and the second connection answers pong from index 1.
  auto next = std::make_shared<std::size_t>(0);
  return [name, replies, next](StandinConnection& c) -> asio::awaitable<void> {
    // The first line read is the client's hello and the second is its registration. The reply
    // registers the client under `name`, which may differ from the name it asked for, as "me 2"
    // does below.
    co_await c.line();
    co_await c.send(kWelcome);
    co_await c.line();
    std::string registered = "{\"reply\":\"registered\",\"name\":\"" + name + "\"}\n";
    co_await c.send(registered);
    while (*next < replies.size()) {
      auto request = co_await c.line();
      // No line means the client closed its end, so the script stops without using up a reply.
      if (!request) co_return;
      const std::string& reply = replies[(*next)++];
      // An empty reply closes the connection after the request has arrived, which is how the tests
      // lose a connection midway.
      if (reply.empty()) {
        c.close();
        co_return;
      }
      std::string line = reply + "\n";
      co_await c.send(line);
    }
    // When the replies run out, the connection is drained rather than closed, so a client that has
    // used every reply does not see a loss.
    co_await c.drain();
  };
}

// Each argument set is refused with the same text before anything connects: a non-object, a
// missing field, a non-string "to", or a null "text". connections() staying 0 shows that the check
// comes before any connection.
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

// Five replies for five calls, all on one connection. The fourth call gets pong to a send, which
// makes no sense there, and the fifth call's reply "" closes the connection after its request went
// out.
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
  // The lost connection is dropped and the send is not retried: the broker sees seven lines
  // (hello, registration, five requests) and only one connection.
  EXPECT_FALSE(c.connection);
  auto lines = broker.lines();
  ASSERT_EQ(lines.size(), 7u);
  // "computer":7 is not a string and goes out as null, while " Bob" keeps its leading space
  // exactly as the AI wrote it.
  EXPECT_EQ(lines[2], "{\"op\":\"send\",\"to\":\" Bob\",\"computer\":null,\"text\":\"hi é\"}");
  // An empty computer string is sent as "" rather than null, and the empty text is sent too;
  // refusing it is left to the broker.
  EXPECT_EQ(lines[3], "{\"op\":\"send\",\"to\":\"bob\",\"computer\":\"\",\"text\":\"\"}");
  EXPECT_EQ(broker.connections(), 1);
}

// Unlike send_message, read_inbox reconnects once after a loss. The retry's reply is pong, which
// is reported as a senseless answer, and the third scripted reply (the delivery) is never asked
// for.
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

// The client asks to be "me" but is registered as "me 2", and "you" in the listing is the adopted
// name. The second call's refusal not_registered is turned into its own error text.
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

}  // namespace
}  // namespace mcp
