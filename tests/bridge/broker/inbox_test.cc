/*
 * Covers handle_read_inbox and the calls around it: which Ready messages a session gets and in
 * what order, the per-read byte budget, the waiting count and stopped flag, the unread notices
 * carried along and the frame on each message. A read changes only memory. record_delivered then
 * writes the delivered state and emits Delivered events, and return_undelivered puts that
 * session's still-Delivered messages back to Ready. The fixture registers bob with automatic
 * delivery on, and the read helper fails the test on any reply that is not a Delivery.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "bridge/broker/inbox.h"
#include "bridge/broker/frame.h"
#include "support/broker_fixture.h"

namespace bridge::broker {
namespace {

using protocol::Reply;
using records::MessageState;
using records::Notice;
using records::NoticeKind;
using testing_support::BrokerFixture;

class BrokerInbox : public ::testing::Test {
 protected:
  void SetUp() override { f.add_session("bob", records::Tool::Claude, true); }

  // On a reply of another kind, the helper records a failure and returns an empty delivery, so the
  // test goes on and reports further mismatches.
  Reply::Delivery read(const std::string& session = "bob") {
    Reply reply = handle_read_inbox(*f.broker, session);
    auto* delivery = std::get_if<Reply::Delivery>(&reply.value);
    if (!delivery) {
      ADD_FAILURE() << "not a delivery: " << protocol::write_reply(reply);
      return {};
    }
    // The delivery is moved out of the local reply, which is not used afterwards.
    return std::move(*delivery);
  }

  std::vector<std::string> ids_of(const Reply::Delivery& d) {
    std::vector<std::string> out;
    for (const auto& m : d.messages) out.push_back(m.id);
    return out;
  }

  MessageState state_of(std::uint64_t seq) {
    return f.broker->state.lock()->inbox.at(BrokerFixture::message_id(seq)).state;
  }

  BrokerFixture f;
};

TEST_F(BrokerInbox, RefusalsChangeNothing) {
  f.put_inbox(1, "bob", MessageState::Ready);
  EXPECT_EQ(handle_read_inbox(*f.broker, "nobody"), (Reply{Reply::Refused{RefusalCode::NotRegistered}}));
  // The read draws random bytes for its delivery code, as the frame test below shows, so a failing
  // source makes it refuse with Failed.
  f.random.fail();
  EXPECT_EQ(handle_read_inbox(*f.broker, "bob"), (Reply{Reply::Refused{RefusalCode::Failed}}));
  // Neither refusal delivered anything: the message is still Ready and no event was raised.
  EXPECT_EQ(state_of(1), MessageState::Ready);
  EXPECT_TRUE(f.take_events().empty());
}

TEST_F(BrokerInbox, NothingReadyStillReportsTheRest) {
  f.put_inbox(1, "bob", MessageState::Waiting);
  f.put_inbox(2, "bob", MessageState::Waiting, "x", [](records::InboxEntry& e) { e.held = true; });
  f.put_inbox(3, "bob", MessageState::Delivered);
  f.put_inbox(4, "carol", MessageState::Waiting);
  {
    // The block scope releases the lock before the read takes it again; operator[] creates bob's
    // track if it is missing.
    auto state = f.broker->state.lock();
    state->guard.tracks["bob"].stopped = true;
  }
  Reply::Delivery d = read();
  EXPECT_TRUE(d.messages.empty());
  EXPECT_FALSE(d.more);
  // Waiting counts bob's Waiting entries, held ones included, but not carol's.
  EXPECT_EQ(d.waiting, 2u);
  EXPECT_TRUE(d.stopped);
  f.add_session("carol");
  // carol is registered after her message was stored, and her waiting count still includes it.
  Reply::Delivery carol = read("carol");
  EXPECT_EQ(carol.waiting, 1u);
  EXPECT_FALSE(carol.stopped);  // no track
}

TEST_F(BrokerInbox, DeliversReadyMessagesInAcceptanceOrder) {
  // Ids run against the seqs; other sessions and other states stay out.
  f.put_inbox(30, "bob", MessageState::Ready, "third");
  f.put_inbox(10, "bob", MessageState::Ready, "first");
  f.put_inbox(20, "bob", MessageState::Ready, "second");
  f.put_inbox(5, "bob", MessageState::Deleted);
  f.put_inbox(6, "bob", MessageState::Waiting);
  f.put_inbox(7, "bob", MessageState::Delivered);
  f.put_inbox(8, "bobby", MessageState::Ready);
  // The clock is set to start + 42, so the test can check that delivery stamps changed_at_ms.
  f.clock.set(BrokerFixture::kStartMs + 42);
  Reply::Delivery d = read();
  ASSERT_EQ(d.messages.size(), 3u);
  EXPECT_EQ(ids_of(d), (std::vector<std::string>{BrokerFixture::message_id(10), BrokerFixture::message_id(20),
                                                  BrokerFixture::message_id(30)}));
  EXPECT_FALSE(d.more);
  EXPECT_EQ(d.waiting, 1u);
  EXPECT_FALSE(d.stopped);

  auto state = f.broker->state.lock();
  for (std::uint64_t seq : {10, 20, 30}) {
    const auto& e = state->inbox.at(BrokerFixture::message_id(seq));
    EXPECT_EQ(e.state, MessageState::Delivered);
    EXPECT_EQ(e.changed_at_ms, BrokerFixture::kStartMs + 42);
  }
  EXPECT_EQ(state->inbox.at(BrokerFixture::message_id(8)).state, MessageState::Ready);
  // Nothing is written until the client has read the reply.
  EXPECT_TRUE(store::load_inbox(state->store).records.empty());
  state.unlock();
  // record_delivered writes the three entries as Delivered and raises the events in delivery
  // order.
  record_delivered(*f.broker, "bob", d.messages);
  auto on_disk = store::load_inbox(f.broker->state.lock()->store);
  EXPECT_EQ(on_disk.records.size(), 3u);
  for (const auto& e : on_disk.records) EXPECT_EQ(e.state, MessageState::Delivered);

  std::vector<BridgeEvent> expected;
  for (const auto& id : ids_of(d)) expected.push_back(BridgeEvent{BridgeEvent::Delivered{id, "bob"}});
  EXPECT_EQ(f.take_events(), expected);
}

TEST_F(BrokerInbox, DeliveredMessageCarriesItsFrame) {
  f.put_inbox(1, "bob", MessageState::Ready, "body", [](records::InboxEntry& e) {
    e.from_session = "\x01";  // cleans to nothing
    e.from_computer = "Tower";
    e.from_tool = records::Tool::Cursor;
    e.here = false;
    e.over_internet = true;
    e.approved = true;
    e.sent_at_ms = 77;
  });
  Reply::Delivery d = read();
  ASSERT_EQ(d.messages.size(), 1u);
  const protocol::DeliveredMessage& m = d.messages[0];
  EXPECT_EQ(m.from_session, "\x01");  // as stored
  EXPECT_EQ(m.from_computer, "Tower");
  EXPECT_EQ(m.from_tool, records::Tool::Cursor);
  EXPECT_FALSE(m.here);
  EXPECT_TRUE(m.over_internet);
  EXPECT_EQ(m.sent_at_ms, 77u);
  // The delivery code is 8 random bytes as hex: one fill of the counting source.
  const std::string code = "0000000000000001";
  // The frame is built from the stored fields, with here false, over_internet true and approved
  // true.
  EXPECT_EQ(m.framed, frame::frame_message("\x01", "Tower", "body", records::Tool::Cursor, false, true, true, code));
  EXPECT_NE(m.framed.find("from=\"unknown\""), std::string::npos);
}

TEST_F(BrokerInbox, ByteBudget) {
  struct Case {
    std::vector<std::size_t> sizes;
    std::size_t first_call;  // messages taken by the first call
  };
  // The cases imply a budget of 1,048,576 bytes for the sum of the bodies. Two 600,000-byte bodies
  // overflow it, while one byte over the exact fit leaves the second body for the next read. A
  // first body larger than the budget is still sent alone, and empty bodies cost nothing, so 0 + 0
  // + 1 MiB fits.
  const Case cases[] = {
      {{600'000, 600'000}, 1},
      {{524'288, 524'288}, 2},  // exactly the budget
      {{524'288, 524'289}, 1},
      {{3 * 1'048'576, 1}, 1},  // a long first message goes alone
      {{3 * 1'048'576}, 1},
      {{0, 0, 1'048'576}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sizes.size());
    {
      auto state = f.broker->state.lock();
      // The inbox is cleared between cases, so entries delivered by an earlier case are not
      // counted.
      state->inbox.clear();
    }
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      f.put_inbox(i + 1, "bob", MessageState::Ready, std::string(c.sizes[i], 'a'));
    }
    Reply::Delivery d = read();
    EXPECT_EQ(d.messages.size(), c.first_call);
    EXPECT_EQ(d.more, c.first_call < c.sizes.size());
    if (d.more) {
      Reply::Delivery rest = read();
      EXPECT_EQ(rest.messages.size(), c.sizes.size() - c.first_call);
      // The follow-up read starts at the first message not taken, since the ids were put in seq
      // order from 1.
      EXPECT_EQ(rest.messages.front().id, BrokerFixture::message_id(c.first_call + 1));
      EXPECT_FALSE(rest.more);
    }
  }
}

TEST_F(BrokerInbox, UnreadNoticesOfTheSessionRideAlong) {
  // Each notice is a Damaged notice stamped with its own time, optionally tied to a session and
  // flagged as read or unread.
  auto note = [](std::uint64_t at, std::optional<std::string> session, bool read) {
    return Notice{at, std::move(session), std::nullopt, NoticeKind::Damaged{at}, read};
  };
  {
    auto state = f.broker->state.lock();
    push_notice(*state, note(1, "bob", false));
    push_notice(*state, note(2, std::nullopt, false));
    push_notice(*state, note(3, "bob", true));
    push_notice(*state, note(4, "carol", false));
    push_notice(*state, note(5, "bob", false));
  }
  f.put_inbox(1, "bob", MessageState::Ready);
  Reply::Delivery d = read();
  // Only bob's unread notices come along, and the reply already shows them as read. The global
  // one, the already-read one and carol's stay out.
  EXPECT_EQ(d.notices, (std::vector<Notice>{note(1, "bob", true), note(5, "bob", true)}));
  {
    auto state = f.broker->state.lock();
    // Indices follow push order. The global notice and carol's stay unread, and the saved state
    // records bob's fifth notice as read.
    EXPECT_TRUE(state->notices[0].read);
    EXPECT_FALSE(state->notices[1].read);
    EXPECT_FALSE(state->notices[3].read);
    EXPECT_TRUE(state->notices[4].read);
    auto saved = store::load_state(state->store);
    ASSERT_TRUE(saved);
    EXPECT_TRUE(saved->notices[4].read);
  }
  // Returned messages come back; their notices stay read.
  return_undelivered(*f.broker, "bob", d.messages);
  EXPECT_EQ(state_of(1), MessageState::Ready);
  // Those notices were marked read, so the next read brings none.
  EXPECT_TRUE(read().notices.empty());
}

TEST_F(BrokerInbox, ReturnUndeliveredTouchesOnlyWhatIsStillDelivered) {
  f.add_session("carol");
  for (std::uint64_t seq = 1; seq <= 4; ++seq) f.put_inbox(seq, "bob", MessageState::Ready);
  Reply::Delivery d = read();
  ASSERT_EQ(d.messages.size(), 4u);
  {
    auto state = f.broker->state.lock();
    // After the delivery, message 2 is turned to Deleted and message 3 is erased, so the return
    // must skip both.
    state->inbox.change(BrokerFixture::message_id(2), [](records::InboxEntry& e) { e.state = MessageState::Deleted; });
    state->inbox.erase(BrokerFixture::message_id(3));
  }
  f.take_events();
  f.clock.set(BrokerFixture::kStartMs + 9);
  return_undelivered(*f.broker, "carol", d.messages);  // not carol's: nothing moves
  EXPECT_EQ(state_of(1), MessageState::Delivered);
  // For bob, only the messages still Delivered go back to Ready, restamped with the current clock.
  return_undelivered(*f.broker, "bob", d.messages);
  EXPECT_EQ(state_of(1), MessageState::Ready);
  EXPECT_EQ(state_of(2), MessageState::Deleted);
  EXPECT_EQ(state_of(4), MessageState::Ready);
  EXPECT_FALSE(f.broker->state.lock()->inbox.contains(BrokerFixture::message_id(3)));
  EXPECT_EQ(f.broker->state.lock()->inbox.at(BrokerFixture::message_id(4)).changed_at_ms,
            BrokerFixture::kStartMs + 9);
  // Returning messages raises no events.
  EXPECT_TRUE(f.take_events().empty());
  // The file follows.
  auto on_disk = store::load_inbox(f.broker->state.lock()->store);
  for (const auto& e : on_disk.records) {
    if (e.id == BrokerFixture::message_id(4)) {
      EXPECT_EQ(e.state, MessageState::Ready);
    }
  }
  // Recording the returned delivery as read writes nothing: what is no
  // longer delivered to bob keeps its file.
  record_delivered(*f.broker, "bob", d.messages);
  for (const auto& e : store::load_inbox(f.broker->state.lock()->store).records) {
    EXPECT_NE(e.state, MessageState::Delivered) << e.id;
  }
  // The next read delivers only the two messages that went back to Ready, 1 and 4, in seq order.
  EXPECT_EQ(ids_of(read()), (std::vector<std::string>{BrokerFixture::message_id(1), BrokerFixture::message_id(4)}));
}

}  // namespace
}  // namespace bridge::broker
