/*
 * Checks the text the tools make from broker replies, built directly from protocol records with no
 * broker or connection involved. A delivery becomes blocks joined by blank lines, each notice kind
 * becomes one sentence filled from its fields, and the states a sent message can be in become
 * sentences. A session list becomes indented JSON with sorted keys. The tests compare exact
 * strings, so any change of wording or order shows up as a failure here.
 */
#include "mcp/tools.h"

#include <gtest/gtest.h>

namespace mcp {
namespace {

namespace json = bridge::json;
namespace protocol = bridge::protocol;
namespace records = bridge::records;
using namespace std::chrono_literals;

// The message id is optional. A notice built without one shows "unknown" where the id would stand,
// as in "The message unknown to bob" below.
records::Notice notice(records::NoticeKind kind, std::optional<std::string> message_id = std::nullopt) {
  records::Notice n;
  n.message_id = std::move(message_id);
  n.what = std::move(kind);
  return n;
}

// A delivery with neither notices nor messages gives only "No new messages.". When there are
// notices but no messages, the notices come first and that line still ends the text.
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
  // resize gives two default messages with only framed set. Each framed string is passed through
  // as it is, and because messages are present, "No new messages." is left out.
  full.messages.resize(2);
  full.messages[0].framed = "framed one";
  full.messages[1].framed = "two";
  full.more = true;
  // After the messages come the "more" line, the waiting count (2 appears after the colon), and
  // then the stopped line, all joined by blank lines.
  full.waiting = 2;
  full.stopped = true;
  EXPECT_EQ(delivery_text(full),
            "framed one\n\ntwo\n\nMore messages are ready: call read_inbox again.\n\n"
            "Waiting for the person's approval, which you cannot read or approve: 2.\n\n"
            "Automatic delivery to you is stopped until the person decides.");
}

TEST(McpTexts, NoticesFillTheirFields) {
  using K = records::NoticeKind;
  // Each case takes one notice kind and checks that its fields land in the text. Examples:
  // Dropped{bob, TooOld} with id ab12 gives "The message ab12 to bob ... waited too long", and
  // LoopStopped{carol, 7} gives "after 7 rounds ... the last with carol".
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
  // notice_text gives the sentence without the "[Mirelot notice]" prefix; that prefix is added
  // only in delivery_text, as the test above shows.
  for (const auto& [n, text] : cases) EXPECT_EQ(notice_text(n), text);
}

TEST(McpTexts, SentStatesNameTheMessageAndTheReceiverAsWritten) {
  using S = protocol::SentState;
  // The receiver is used as written. "Bob " keeps its trailing space, which is why the text has
  // two spaces before "stopped" and "has". Waiting{true} is the loop-stop wording, while
  // Waiting{false} is the approval wording.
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

  // The serial comes back out unchanged as the JSON "serial" value in both views.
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

}  // namespace
}  // namespace mcp
