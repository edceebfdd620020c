// The control app's listings and the person's decisions: asking the person,
// and what approve, resume, automatic delivery and the deletions change.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bridge/broker/decisions.h"
#include "support/broker_entries.h"
#include "support/broker_fixture.h"

namespace bridge::broker {
namespace {

using protocol::Question;
using records::MessageState;
using testing_support::BrokerFixture;
using testing_support::events_of;
using testing_support::inbox_entry;
using testing_support::message_id;

// 1024 × 1024 bytes, used both for body sizes and for the listing budget.
constexpr std::uint64_t kMiB = 1'048'576;

class BrokerDecisionsTest : public ::testing::Test {
 protected:
  // bob is registered with automatic delivery off, which is the starting point for the approve and
  // auto-delivery tests.
  void SetUp() override { f.add_session("bob", records::Tool::Claude, /*auto_delivery=*/false); }

  // The entry is returned by value, so the state lock taken for the lookup is released at the end
  // of this statement, before the caller inspects the copy.
  records::InboxEntry entry(unsigned n) { return f.broker->state.lock()->inbox.at(message_id(n)); }
  BridgeEvent asked(Question q) { return BridgeEvent{BridgeEvent::PersonAsked{std::move(q)}}; }
  void track(const std::string& session, bool stopped) {
    // A stopped track gets 20 as its first value and a running one gets 3; both are marked
    // Received and stamped with the fixture clock's current time.
    f.broker->state.lock()->guard.tracks[session] = records::Track{stopped ? 20u : 3u, records::Direction::Received,
                                                                   f.clock.now_ms(), stopped};
  }
  bool has_track(const std::string& session) { return f.broker->state.lock()->guard.tracks.contains(session); }
  // Makes the message files unwritable: the inbox or outbox folder becomes a file.
  void block(const char* folder) {
    // The folder is replaced by a plain file of the same name, so any later write of a message
    // file beneath it fails.
    std::filesystem::remove_all(f.folder() / folder);
    std::ofstream(f.folder() / folder) << "in the way";
  }

  BrokerFixture f;
};

TEST_F(BrokerDecisionsTest, ListingsPageBySeqWithinTheBudget) {
  f.add_session("amy");
  // The ids run 9 down to 6 while the seqs run 1 to 4, so paging follows seq, not id. The bodies
  // are 3 MiB, the helper's default, 2 MiB and 5 MiB, against a 4 MiB budget.
  testing_support::put_inbox(f, inbox_entry(9, "bob", 1, MessageState::Ready, 0, std::string(3 * kMiB, 'a')));
  testing_support::put_inbox(f, inbox_entry(8, "amy", 2, MessageState::Waiting, 0));
  testing_support::put_inbox(f, inbox_entry(7, "bob", 3, MessageState::Deleted, 0, std::string(2 * kMiB, 'b')));
  testing_support::put_inbox(f, inbox_entry(6, "bob", 4, MessageState::Delivered, 0, std::string(5 * kMiB, 'c')));
  auto seqs = [](const protocol::Reply::Inbox& page) {
    std::vector<std::uint64_t> out;
    for (const auto& e : page.entries) out.push_back(e.seq);
    return out;
  };
  const std::uint64_t budget = 4 * kMiB;

  // The third argument is the seq to page after: 0 starts at the beginning, and each following
  // call passes the last seq it got back.
  auto first = handle_inbox(*f.broker, std::nullopt, 0, budget);
  EXPECT_EQ(seqs(first), (std::vector<std::uint64_t>{1, 2}));  // 3 MiB + 2 MiB is over 4 MiB
  EXPECT_TRUE(first.more);
  // Bodies come back whole; the budget decides how many entries fit on a page, not how much of a
  // body is sent.
  EXPECT_EQ(first.entries[0].body.size(), 3 * kMiB);
  auto second = handle_inbox(*f.broker, std::nullopt, 2, budget);
  // After seq 2, the 2 MiB body of seq 3 fits, but adding the 5 MiB of seq 4 would pass 4 MiB, so
  // the page stops and more is set.
  EXPECT_EQ(seqs(second), (std::vector<std::uint64_t>{3}));
  EXPECT_TRUE(second.more);
  auto last = handle_inbox(*f.broker, std::nullopt, 3, budget);  // 5 MiB alone
  EXPECT_EQ(seqs(last), (std::vector<std::uint64_t>{4}));
  EXPECT_FALSE(last.more);
  // A session filter keeps only amy's entry. Deleted entries still appear in listings, as seq 3
  // showed.
  EXPECT_EQ(seqs(handle_inbox(*f.broker, std::string("amy"), 0, budget)), (std::vector<std::uint64_t>{2}));
  // With no session filter, inbox_of_session returns all four entries.
  EXPECT_EQ(inbox_of_session(*f.broker, std::nullopt).size(), 4u);

  // The third argument of outgoing is 10 - n, so ids 1 to 3 carry 9, 8 and 7. Paging after 7
  // returns 8 and then 9, which are ids 2 and then 1.
  for (unsigned n = 1; n <= 3; ++n) testing_support::put_outgoing(f, testing_support::outgoing(n, 1, 10 - n, 0));
  auto out = handle_outbox(*f.broker, 7, budget);
  ASSERT_EQ(out.entries.size(), 2u);
  EXPECT_EQ(out.entries[0].id, message_id(2));
  EXPECT_EQ(out.entries[1].id, message_id(1));
  EXPECT_FALSE(out.more);
}

TEST_F(BrokerDecisionsTest, ApproveAsksThePersonOnlyForWhatWaits) {
  testing_support::put_inbox(f, inbox_entry(1, "bob", 1, MessageState::Waiting, 0));
  testing_support::put_inbox(f, inbox_entry(2, "bob", 2, MessageState::Ready, 0));
  testing_support::put_inbox(f, inbox_entry(3, "bob", 3, MessageState::Delivered, 0));
  testing_support::put_inbox(f, inbox_entry(4, "bob", 4, MessageState::Deleted, 0));
  // Outgoing 5 is held for the person, while 6 is an ordinary outgoing message.
  auto held = testing_support::outgoing(5, 1, 5, 0);
  held.waiting_for_person = true;
  testing_support::put_outgoing(f, held);
  testing_support::put_outgoing(f, testing_support::outgoing(6, 1, 6, 0));
  // Events from the setup are discarded, so the comparison below sees only what the approve calls
  // raise.
  f.take_events();

  struct Case {
    unsigned n;
    std::expected<Decision, RefusalCode> answer;
  };
  // Only the Waiting inbox message and the outgoing message held for the person turn into a
  // question. Each other state gives WrongState, and an unknown id gives NoSuchMessage.
  const Case cases[] = {
      {1, Decision::AskedPerson},
      {2, std::unexpected(RefusalCode::WrongState)},
      {3, std::unexpected(RefusalCode::WrongState)},
      {4, std::unexpected(RefusalCode::WrongState)},
      {5, Decision::AskedPerson},
      {6, std::unexpected(RefusalCode::WrongState)},
      {99, std::unexpected(RefusalCode::NoSuchMessage)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(handle_approve(*f.broker, message_id(c.n)), c.answer);
  }
  // The inbox message is asked about for its receiver, the outgoing one for its sender.
  EXPECT_EQ(f.take_events(), (std::vector<BridgeEvent>{asked(Question{Question::Approve{message_id(1), "bob"}}),
                                                       asked(Question{Question::Approve{message_id(5), "alice"}})}));
  // handle_approve only asks the person; the entry keeps its state until the answer comes through
  // approve.
  EXPECT_EQ(entry(1).state, MessageState::Waiting);
}

TEST_F(BrokerDecisionsTest, ApproveOfAnInboxMessageOnEachState) {
  testing_support::put_inbox(f, inbox_entry(1, "bob", 1, MessageState::Waiting, 0));
  for (auto [n, state] : {std::pair{2u, MessageState::Ready}, std::pair{3u, MessageState::Delivered},
                          std::pair{4u, MessageState::Deleted}}) {
    testing_support::put_inbox(f, inbox_entry(n, "bob", n, state, 0));
    // Taking the wake signal after each round clears it, so the check at the end shows that the
    // successful approve set it again.
    EXPECT_EQ(approve(*f.broker, message_id(n)), std::unexpected(RefusalCode::WrongState));
    EXPECT_TRUE(f.broker->wake.try_take());
  }
  EXPECT_EQ(approve(*f.broker, message_id(99)), std::unexpected(RefusalCode::NoSuchMessage));
  // bob's track is stopped and sender's is running; approving a local message is expected to
  // remove both of them.
  track("bob", true);
  track("sender", false);
  f.take_events();

  // The clock is moved forward so the test can show that approve restamps changed_at_ms.
  f.clock.advance(10);
  EXPECT_TRUE(approve(*f.broker, message_id(1)).has_value());
  auto e = entry(1);
  EXPECT_EQ(e.state, MessageState::Ready);
  EXPECT_TRUE(e.approved);
  EXPECT_FALSE(e.held);
  EXPECT_EQ(e.changed_at_ms, f.clock.now_ms());
  // The in-memory entry matches the first record read back from the inbox file, so the change was
  // written out.
  EXPECT_EQ(store::load_inbox(f.broker->state.lock()->store).records.at(0), e);
  // A local message clears the tracks of both ends.
  EXPECT_FALSE(has_track("bob"));
  EXPECT_FALSE(has_track("sender"));
  // The Ready event names the receiving session.
  EXPECT_EQ(f.take_events(), events_of(BridgeEvent::Ready{message_id(1), "bob"}));
  EXPECT_TRUE(f.broker->wake.try_take());
}

TEST_F(BrokerDecisionsTest, ApproveOfAMessageFromAnotherComputerClearsOnlyTheReceiversTrack) {
  auto e = inbox_entry(1, "bob", 1, MessageState::Waiting, 0);
  // With here set to false the message counts as coming from another computer, so only the
  // receiver's track is cleared.
  e.here = false;
  testing_support::put_inbox(f, e);
  track("bob", false);
  track("sender", false);
  EXPECT_TRUE(approve(*f.broker, message_id(1)).has_value());
  EXPECT_FALSE(has_track("bob"));
  EXPECT_TRUE(has_track("sender"));
}

TEST_F(BrokerDecisionsTest, ApproveThatCannotWriteFailsWithoutAnEvent) {
  testing_support::put_inbox(f, inbox_entry(1, "bob", 1, MessageState::Waiting, 0));
  auto held = testing_support::outgoing(2, 1, 2, 0);
  held.waiting_for_person = true;
  testing_support::put_outgoing(f, held);
  f.take_events();
  // Both folders are blocked, so neither the inbox approval nor the outbox approval can write its
  // file.
  block("inbox");
  block("outbox");
  EXPECT_EQ(approve(*f.broker, message_id(1)), std::unexpected(RefusalCode::Failed));
  EXPECT_EQ(entry(1).state, MessageState::Ready);  // the change stays in memory
  // Unlike the inbox case, a failed write on an outgoing approval leaves the held flags in memory
  // as they were.
  EXPECT_EQ(approve(*f.broker, message_id(2)), std::unexpected(RefusalCode::Failed));
  auto state = f.broker->state.lock();
  EXPECT_TRUE(state->outbox.at(message_id(2)).message.waiting_for_person);
  EXPECT_FALSE(state->outbox.at(message_id(2)).person_approved);
  state.unlock();
  EXPECT_TRUE(f.take_events().empty());
}

TEST_F(BrokerDecisionsTest, ApproveReleasesAnOutgoingMessageToTheNextRound) {
  auto held = testing_support::outgoing(1, 1, 1, 0);
  held.waiting_for_person = true;
  testing_support::put_outgoing(f, held);
  // A last-sent time is set so the test can show that approve clears it, which releases the
  // message to the next send round.
  f.broker->state.lock()->outbox.at(message_id(1)).last_sent_ms = 5;
  track("alice", true);
  f.take_events();
  EXPECT_TRUE(approve(*f.broker, message_id(1)).has_value());
  auto state = f.broker->state.lock();
  const auto& entry = state->outbox.at(message_id(1));
  EXPECT_FALSE(entry.message.waiting_for_person);
  EXPECT_TRUE(entry.person_approved);
  EXPECT_EQ(entry.last_sent_ms, std::nullopt);
  EXPECT_FALSE(store::load_outbox(state->store).records.at(0).waiting_for_person);
  EXPECT_FALSE(state->guard.tracks.contains("alice"));
  state.unlock();
  EXPECT_EQ(f.take_events(), events_of(BridgeEvent::SessionsChanged{}));
  EXPECT_TRUE(f.broker->wake.try_take());
  // Once approved, the message is no longer held, so a second approve is refused with WrongState.
  EXPECT_EQ(approve(*f.broker, message_id(1)), std::unexpected(RefusalCode::WrongState));
}

TEST_F(BrokerDecisionsTest, ResumeAsksOnTheServiceAndIsDoneAtOnceOnAStandaloneBrokerWithNothingHeld) {
  // On the default fixture, resuming a known session becomes a question for the person.
  EXPECT_EQ(handle_resume(*f.broker, "nobody"), std::unexpected(RefusalCode::NoSuchSession));
  EXPECT_EQ(handle_resume(*f.broker, "bob"), Decision::AskedPerson);
  EXPECT_EQ(f.take_events(), (std::vector<BridgeEvent>{asked(Question{Question::Resume{"bob"}})}));

  // A second fixture is set up with walled turned off before it is opened. There, a running track
  // with nothing held is cleared at once and raises no event.
  BrokerFixture g(false);
  g.settings.walled = false;
  g.open();
  g.add_session("bob");
  g.broker->state.lock()->guard.tracks["bob"] = records::Track{3, records::Direction::Sent, 0, false};
  EXPECT_EQ(handle_resume(*g.broker, "bob"), Decision::Done);
  EXPECT_FALSE(g.broker->state.lock()->guard.tracks.contains("bob"));
  EXPECT_TRUE(g.take_events().empty());

  // Something stopped or held: the person is asked there too.
  g.broker->state.lock()->guard.tracks["bob"] = records::Track{20, records::Direction::Received, 0, true};
  EXPECT_EQ(handle_resume(*g.broker, "bob"), Decision::AskedPerson);
  g.broker->state.lock()->guard.tracks.clear();
  // A held inbox message for bob also makes the resume go to the person, even with no track.
  auto held = inbox_entry(1, "bob", 1, MessageState::Waiting, 0);
  held.held = true;
  testing_support::put_inbox(g, held);
  EXPECT_EQ(handle_resume(*g.broker, "bob"), Decision::AskedPerson);
}

TEST_F(BrokerDecisionsTest, AutomaticDeliveryOnAsksUnlessItIsOnAndOffIsSetAtOnce) {
  EXPECT_EQ(handle_set_auto_on(*f.broker, "nobody"), std::unexpected(RefusalCode::NoSuchSession));
  EXPECT_EQ(set_auto(*f.broker, "nobody", false), std::unexpected(RefusalCode::NoSuchSession));
  EXPECT_EQ(handle_set_auto_on(*f.broker, "bob"), Decision::AskedPerson);
  EXPECT_EQ(f.take_events(), (std::vector<BridgeEvent>{asked(Question{Question::SetAuto{"bob"}})}));

  // Automatic delivery is turned on directly; asking to turn it on again while it is already on
  // needs no question.
  EXPECT_TRUE(set_auto(*f.broker, "bob", true).has_value());
  EXPECT_EQ(handle_set_auto_on(*f.broker, "bob"), Decision::Done);
  f.take_events();
  // Turning it off twice succeeds both times, and each call emits SessionsChanged, even the second
  // one, which changes nothing.
  for (bool on : {false, false}) {
    EXPECT_TRUE(set_auto(*f.broker, "bob", on).has_value());
    EXPECT_EQ(f.take_events(), events_of(BridgeEvent::SessionsChanged{}));
  }
  // The saved state shows automatic delivery off for the only session.
  auto saved = store::load_state(f.broker->state.lock()->store);
  ASSERT_TRUE(saved.has_value());
  EXPECT_FALSE(saved->sessions.at(0).auto_delivery);
}

TEST_F(BrokerDecisionsTest, ResumeReleasesHeldMessagesWithoutAnOriginFlag) {
  // Each case pairs an id with a function pointer that sets one origin flag. Captureless lambdas
  // convert to plain function pointers, so the table can hold them.
  struct Origin {
    unsigned n;
    void (*flag)(records::InboxEntry&);
  };
  const auto plain = [](records::InboxEntry&) {};
  const Origin origins[] = {
      {1, plain},
      {2, [](records::InboxEntry& e) { e.over_internet = true; }},
      {3, [](records::InboxEntry& e) { e.paired_through_controller = true; }},
      {4, [](records::InboxEntry& e) { e.paired_over_internet = true; }},
      {5, plain},
      {6, plain},
  };
  // The same held set is resumed once with automatic delivery off and once with it on, each time
  // on a fresh fixture.
  for (bool auto_on : {false, true}) {
    SCOPED_TRACE(auto_on);
    BrokerFixture g;
    g.add_session("bob", records::Tool::Claude, auto_on);
    for (const auto& o : origins) {
      // Acceptance order runs against id order.
      auto e = inbox_entry(o.n, "bob", 10 - o.n, MessageState::Waiting, 0);
      e.held = true;
      o.flag(e);
      testing_support::put_inbox(g, e);
    }
    // bob's track is stopped, as it would be when messages are being held.
    g.broker->state.lock()->guard.tracks["bob"] = records::Track{20, records::Direction::Received, 0, true};
    g.take_events();

    EXPECT_TRUE(resume(*g.broker, "bob").has_value());
    auto state = g.broker->state.lock();
    EXPECT_FALSE(state->guard.tracks.contains("bob"));
    // Entries 1, 5 and 6 carry no origin flag, so resume clears held on them. With automatic
    // delivery on they also become Ready; otherwise they stay Waiting.
    for (unsigned n : {1u, 5u, 6u}) {
      const auto& released = state->inbox.at(message_id(n));
      EXPECT_FALSE(released.held);
      EXPECT_EQ(released.state, auto_on ? MessageState::Ready : MessageState::Waiting);
    }
    // Entries with any origin flag stay held and Waiting whatever the auto setting.
    for (unsigned n : {2u, 3u, 4u}) {
      EXPECT_TRUE(state->inbox.at(message_id(n)).held);
      EXPECT_EQ(state->inbox.at(message_id(n)).state, MessageState::Waiting);
    }
    state.unlock();
    // The single SessionsChanged event comes after any Ready events.
    if (auto_on) {
      // Released in id order.
      EXPECT_EQ(g.take_events(),
                (events_of(BridgeEvent::Ready{message_id(1), "bob"}, BridgeEvent::Ready{message_id(5), "bob"},
                           BridgeEvent::Ready{message_id(6), "bob"}, BridgeEvent::SessionsChanged{})));
    } else {
      EXPECT_EQ(g.take_events(), events_of(BridgeEvent::SessionsChanged{}));
    }
  }
  // An unknown session is refused with NoSuchSession.
  EXPECT_EQ(resume(*f.broker, "nobody"), std::unexpected(RefusalCode::NoSuchSession));
}

TEST_F(BrokerDecisionsTest, DeleteEmptiesTheMessageOnceAndKeepsTheEntry) {
  testing_support::put_inbox(f, inbox_entry(1, "bob", 1, MessageState::Delivered, 0));
  f.take_events();
  f.clock.advance(7);
  // Delete empties the body, marks the entry Deleted and stamps the advanced clock, but the entry
  // itself stays in the inbox.
  EXPECT_TRUE(handle_delete(*f.broker, message_id(1)).has_value());
  auto e = entry(1);
  EXPECT_EQ(e.state, MessageState::Deleted);
  EXPECT_EQ(e.body, "");
  EXPECT_EQ(e.changed_at_ms, f.clock.now_ms());
  EXPECT_EQ(f.take_events(), events_of(BridgeEvent::Deleted{message_id(1), "bob"}));
  // A second delete of the same message is WrongState; an id that was never stored is
  // NoSuchMessage.
  EXPECT_EQ(handle_delete(*f.broker, message_id(1)), std::unexpected(RefusalCode::WrongState));
  EXPECT_EQ(handle_delete(*f.broker, message_id(2)), std::unexpected(RefusalCode::NoSuchMessage));

  testing_support::put_inbox(f, inbox_entry(3, "bob", 3, MessageState::Waiting, 0));
  block("inbox");
  // With the inbox blocked, the delete reports Failed, yet the in-memory entry is already Deleted
  // and no event is raised.
  EXPECT_EQ(handle_delete(*f.broker, message_id(3)), std::unexpected(RefusalCode::Failed));
  EXPECT_EQ(entry(3).state, MessageState::Deleted);
  EXPECT_TRUE(f.take_events().empty());
}

TEST_F(BrokerDecisionsTest, DeleteOutgoingDropsItAsRemovedByThePerson) {
  // An empty outbox refuses the delete with NoSuchMessage.
  EXPECT_EQ(handle_delete_outgoing(*f.broker, message_id(1)), std::unexpected(RefusalCode::NoSuchMessage));
  testing_support::put_outgoing(f, testing_support::outgoing(1, 1, 1, 0));
  f.take_events();
  EXPECT_TRUE(handle_delete_outgoing(*f.broker, message_id(1)).has_value());
  auto state = f.broker->state.lock();
  EXPECT_TRUE(state->outbox.empty());
  // The outgoing message's file, named by its id plus .json under outbox, is removed along with
  // the entry.
  EXPECT_FALSE(std::filesystem::exists(f.folder() / "outbox" / (message_id(1) + ".json")));
  ASSERT_EQ(state->notices.size(), 1u);
  // One notice records the drop toward bob with the reason RemovedByPerson.
  EXPECT_EQ(state->notices[0].what,
            records::NoticeKind(records::NoticeKind::Dropped{"bob", records::DropReason::RemovedByPerson}));
  state.unlock();
  // The Dropped event carries the sender alice, the receiver bob and the same reason.
  EXPECT_EQ(f.take_events(),
            (events_of(BridgeEvent::Dropped{message_id(1), "alice", "bob", records::DropReason::RemovedByPerson})));
}

}  // namespace
}  // namespace bridge::broker
