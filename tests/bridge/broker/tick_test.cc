// The tick: expiry at its exact boundaries, forgetting and long-offline
// sessions, announcements, the outbox round (what is held, what is sent, how
// many and in which order) and the tick task racing its period against the
// wake-up.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/async_runtime.h"
#include "bridge/broker/tick.h"
#include "bridge/broker/decisions.h"
#include "bridge/broker/link.h"
#include "support/broker_entries.h"
#include "bridge/link/wire.h"
#include "support/broker_fixture.h"

namespace bridge::broker {
namespace {

using records::MessageState;
using testing_support::BrokerFixture;
using testing_support::events_of;
using testing_support::message_id;
using wire::Wire;

// Milliseconds in a day. The expiry limits are whole days.
constexpr std::uint64_t kDayMs = 86'400'000;

// Shares a fixture with two connected computers: laptop (serial 1) and tablet (serial 2).
class BrokerTickTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // All times in the tests are offsets from the fixture clock at set-up.
    t0 = f.clock.now_ms();
    f.set_computers({BrokerFixture::computer(1, "laptop"), BrokerFixture::computer(2, "tablet")});
  }

  // Locks the state for a single maintain pass and releases it on return.
  void maintain_at(std::uint64_t now_ms) {
    auto state = f.broker->state.lock();
    maintain(*state, now_ms);
  }
  // Runs one outbox round and decodes the frames it returns, so tests can read their targets and
  // contents.
  std::vector<testing_support::QueuedWire> round_at(std::uint64_t now_ms) {
    auto state = f.broker->state.lock();
    return testing_support::read_frames(outbox_round(*state, now_ms));
  }
  // The session lists queued, by target.
  std::vector<Serial> announced_to() {
    std::vector<Serial> to;
    // take_queued drains the queue, so each call sees only frames queued since the last one.
    for (auto& q : testing_support::take_queued(f)) {
      if (std::holds_alternative<Wire::Sessions>(q.wire.value)) to.push_back(q.to);
    }
    return to;
  }

  BrokerFixture f;
  std::uint64_t t0 = 0;
};

// A part set whose last part is exactly 60,000 ms old is kept. One millisecond more and it is
// dropped.
TEST_F(BrokerTickTest, PartSetIsDroppedOnlyWhenItsLastPartIsOlderThan60Seconds) {
  {
    auto state = f.broker->state.lock();
    wire::take_part(state->part_sets, BrokerFixture::serial(1).text(), message_id(1), 0, 2, "7b", false, false, t0);
  }
  maintain_at(t0 + 60'000);
  EXPECT_EQ(f.broker->state.lock()->part_sets.size(), 1u);
  maintain_at(t0 + 60'001);
  EXPECT_TRUE(f.broker->state.lock()->part_sets.empty());
}

// A message exactly seven days old stays, while one millisecond more drops it, held or not. Each
// drop raises a TooOld event and a notice.
TEST_F(BrokerTickTest, OutgoingMessageIsDroppedOneMillisecondPastItsMaximumAge) {
  testing_support::put_outgoing(f, testing_support::outgoing(1, 1, 1, t0));
  auto held = testing_support::outgoing(2, 1, 2, t0);
  held.waiting_for_person = true;
  testing_support::put_outgoing(f, held);
  f.take_events();

  maintain_at(t0 + 7 * kDayMs);
  EXPECT_EQ(f.broker->state.lock()->outbox.size(), 2u);
  maintain_at(t0 + 7 * kDayMs + 1);
  EXPECT_TRUE(f.broker->state.lock()->outbox.empty());
  EXPECT_EQ(f.take_events(),
            (events_of(BridgeEvent::Dropped{message_id(1), "alice", "bob", records::DropReason::TooOld},
                       BridgeEvent::Dropped{message_id(2), "alice", "bob", records::DropReason::TooOld})));
  EXPECT_EQ(f.broker->state.lock()->notices.size(), 2u);
}

// An unread entry past seven days becomes Deleted. Its held flag and body are cleared and its
// change time is set to now. It is written to disk once.
TEST_F(BrokerTickTest, UnreadInboxEntryIsDroppedOneMillisecondPastSevenDays) {
  f.add_session("bob");
  testing_support::put_inbox(f, testing_support::inbox_entry(1, "bob", 1, MessageState::Ready, t0));
  auto waiting = testing_support::inbox_entry(2, "bob", 2, MessageState::Waiting, t0);
  waiting.held = true;
  testing_support::put_inbox(f, waiting);
  f.take_events();

  maintain_at(t0 + 7 * kDayMs);
  EXPECT_EQ(f.broker->state.lock()->inbox.at(message_id(1)).state, MessageState::Ready);
  const std::uint64_t now = t0 + 7 * kDayMs + 1;
  maintain_at(now);

  auto state = f.broker->state.lock();
  for (unsigned n : {1u, 2u}) {
    SCOPED_TRACE(n);
    const auto& e = state->inbox.at(message_id(n));
    EXPECT_EQ(e.state, MessageState::Deleted);
    EXPECT_FALSE(e.held);
    EXPECT_EQ(e.body, "");
    EXPECT_EQ(e.changed_at_ms, now);
    auto on_disk = store::load_inbox(state->store);
    EXPECT_EQ(std::count(on_disk.records.begin(), on_disk.records.end(), e), 1);
  }
  ASSERT_EQ(state->notices.size(), 2u);
  // The notice carries the message id and the session in its kind, not in the session field.
  EXPECT_EQ(state->notices[0], (records::Notice{now, std::nullopt, message_id(1),
                                                records::NoticeKind::Dropped{"bob", records::DropReason::TooOld},
                                                false}));
  EXPECT_EQ(f.take_events(),
            (events_of(BridgeEvent::Dropped{message_id(1), "sender", "bob", records::DropReason::TooOld},
                       BridgeEvent::Dropped{message_id(2), "sender", "bob", records::DropReason::TooOld})));
}

// A Delivered entry older than eight days is removed along with its file. Keeper's Deleted entry
// is only seven days old and stays. "old", offline with nothing left, is forgotten with its guard
// track.
TEST_F(BrokerTickTest, FinishedEntriesGoAfterEightDaysAndThenTheirIdleSession) {
  f.add_session("old");     // last seen at t0, offline
  f.add_session("keeper");  // also, but keeps a recent deleted message
  f.add_session("online");
  {
    auto state = f.broker->state.lock();
    state->sessions.at("online").connection = 1;
    state->guard.tracks["old"] = records::Track{3, records::Direction::Sent, t0, false};
  }
  testing_support::put_inbox(f, testing_support::inbox_entry(1, "old", 1, MessageState::Delivered, t0));
  testing_support::put_inbox(f, testing_support::inbox_entry(2, "keeper", 2, MessageState::Deleted, t0 + kDayMs));
  f.take_events();
  // Drains frames queued by the set-up so later checks start empty.
  announced_to();

  const std::uint64_t now = t0 + 8 * kDayMs + 1;
  maintain_at(now);
  auto state = f.broker->state.lock();
  EXPECT_FALSE(state->inbox.contains(message_id(1)));
  EXPECT_FALSE(std::filesystem::exists(f.folder() / "inbox" / (message_id(1) + ".json")));
  EXPECT_TRUE(state->inbox.contains(message_id(2)));
  EXPECT_FALSE(state->sessions.contains("old"));
  EXPECT_FALSE(state->guard.tracks.contains("old"));
  EXPECT_TRUE(state->sessions.contains("keeper"));
  EXPECT_TRUE(state->sessions.contains("online"));
  // The lock is released before take_events and the next lock.
  state.unlock();
  // No event for the removed entry; the forgotten session is announced.
  auto events = f.take_events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0], BridgeEvent{BridgeEvent::SessionsChanged{}});
  auto saved = store::load_state(f.broker->state.lock()->store);
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->sessions.size(), 2u);
}

// A session is long offline only when it is offline for more than a day, has auto_delivery off, is
// not stopped, and has no Waiting or Ready entry.
TEST_F(BrokerTickTest, LongOfflineSessionsAreIdleOfflineSessionsWithNothingPending) {
  struct Case {
    const char* name;
    std::uint64_t offline_for_ms;
    bool auto_delivery;
    bool stopped;
    MessageState pending;  // a message in this state, Deleted for none that counts
    bool long_offline;
  };
  const Case cases[] = {
      {"offline 25 hours", 25 * 3'600'000, false, false, MessageState::Deleted, true},
      {"offline exactly a day", kDayMs, false, false, MessageState::Deleted, false},
      {"automatic delivery on", 25 * 3'600'000, true, false, MessageState::Deleted, false},
      {"a waiting message", 25 * 3'600'000, false, false, MessageState::Waiting, false},
      {"a ready message", 25 * 3'600'000, false, false, MessageState::Ready, false},
      {"stopped by the loop guard", 25 * 3'600'000, false, true, MessageState::Deleted, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BrokerFixture g;
    g.set_computers({BrokerFixture::computer(1, "laptop")});
    g.add_session("idle", records::Tool::Codex, c.auto_delivery);
    {
      auto state = g.broker->state.lock();
      // Pushing the last announcement forward stops the periodic announcement, so any queued frame
      // comes from the long-offline change.
      state->last_announce_ms = g.clock.now_ms() + c.offline_for_ms;  // no periodic announcement
      if (c.stopped) state->guard.tracks["idle"] = records::Track{20, records::Direction::Received, 0, true};
    }
    testing_support::put_inbox(g, testing_support::inbox_entry(1, "idle", 1, c.pending, g.clock.now_ms()));
    g.take_events();
    {
      auto state = g.broker->state.lock();
      maintain(*state, g.clock.now_ms() + c.offline_for_ms);
      EXPECT_EQ(state->long_offline_sessions.contains("idle"), c.long_offline);
    }
    auto queued = testing_support::take_queued(g);
    // Becoming long offline queues one session list for the computer and raises SessionsChanged.
    EXPECT_EQ(queued.size(), c.long_offline ? 1u : 0u);
    if (c.long_offline && queued.size() == 1) {
      EXPECT_EQ(std::get<Wire::Sessions>(queued[0].wire.value).list,
                (std::vector<records::WireSession>{{"idle", records::Tool::Codex, false, true}}));
      EXPECT_EQ(g.take_events(), events_of(BridgeEvent::SessionsChanged{}));
    }
  }
}

// The first pass announces to connected computers only, so the tablet is skipped. After that,
// announcements repeat every 30,000 ms.
TEST_F(BrokerTickTest, FirstMaintainAnnouncesAndThenEveryAnnounceInterval) {
  f.set_computers({BrokerFixture::computer(1, "laptop"), BrokerFixture::computer(2, "tablet", false),
                   BrokerFixture::computer(3, "phone")});
  maintain_at(t0);
  EXPECT_EQ(announced_to(), (std::vector<Serial>{BrokerFixture::serial(1), BrokerFixture::serial(3)}));
  maintain_at(t0 + 29'999);
  EXPECT_TRUE(announced_to().empty());
  maintain_at(t0 + 30'000);
  EXPECT_EQ(announced_to().size(), 2u);
}

// Forty messages alternate between serials 1 and 2, with ids running against seq (99 down to 60).
// Rounds take the due messages in seq order, 16 at a time: 16, 16, then 8.
TEST_F(BrokerTickTest, RoundSendsAtMost16MessagesBySeqUntilNoneIsDue) {
  // Ids in the opposite order of seq, spread over two computers.
  for (unsigned n = 1; n <= 40; ++n) {
    // 1 + n % 2 alternates the target between serial 2 (odd n) and serial 1 (even n).
    testing_support::put_outgoing(f, testing_support::outgoing(100 - n, 1 + n % 2, n, t0));
  }
  std::vector<std::uint64_t> sizes;
  std::uint64_t next_seq = 1;
  for (;;) {
    auto frames = round_at(t0);
    if (frames.empty()) break;
    sizes.push_back(frames.size());
    auto state = f.broker->state.lock();
    for (const auto& q : frames) {
      const auto& part = std::get<Wire::Part>(q.wire.value);
      const auto& m = state->outbox.at(part.id).message;
      EXPECT_EQ(m.seq, next_seq++);
      EXPECT_EQ(q.to, m.to_serial);
    }
  }
  EXPECT_EQ(sizes, (std::vector<std::uint64_t>{16, 16, 8}));
  // Sent again once the re-send interval has passed, not before.
  EXPECT_TRUE(round_at(t0 + 29'999).empty());
  // Every message was last sent at t0, so all 40 are due again at t0 + 30,000 and a round takes
  // the first 16 by seq.
  EXPECT_EQ(round_at(t0 + 30'000).size(), 16u);
}

// Frames queued through send_wire leave first, in the order queued, before any message part. The
// queue is empty afterwards.
TEST_F(BrokerTickTest, QueuedFramesGoFirstInTheirOrder) {
  testing_support::put_outgoing(f, testing_support::outgoing(1, 1, 1, t0));
  {
    auto state = f.broker->state.lock();
    send_wire(*state, BrokerFixture::serial(2), Wire{Wire::Ack{message_id(7), wire::AckOutcome::Accepted}});
    send_wire(*state, BrokerFixture::serial(1), Wire{Wire::Ack{message_id(8), wire::AckOutcome::Invalid}});
  }
  auto frames = round_at(t0);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].wire, (Wire{Wire::Ack{message_id(7), wire::AckOutcome::Accepted}}));
  EXPECT_EQ(frames[0].to, BrokerFixture::serial(2));
  EXPECT_EQ(frames[1].wire, (Wire{Wire::Ack{message_id(8), wire::AckOutcome::Invalid}}));
  EXPECT_TRUE(std::holds_alternative<Wire::Part>(frames[2].wire.value));
  EXPECT_TRUE(f.broker->state.lock()->outgoing_frames.empty());
}

// A message is not sent while its computer is disconnected, and goes in the first round after it
// connects.
TEST_F(BrokerTickTest, MessageWaitsUntilItsComputerIsConnected) {
  f.set_computers({BrokerFixture::computer(1, "laptop", /*connected=*/false)});
  testing_support::put_outgoing(f, testing_support::outgoing(1, 1, 1, t0));
  EXPECT_TRUE(round_at(t0).empty());
  f.set_computers({BrokerFixture::computer(1, "laptop")});
  EXPECT_EQ(round_at(t0).size(), 1u);
}

// The first round toward a marked computer holds the message and does not send it. It stores the
// held flag on disk, raises one notice and a NeedsApprovalToSend event.
TEST_F(BrokerTickTest, MessageForAMarkedComputerIsHeldUntilThePersonApproves) {
  f.set_computers({BrokerFixture::computer(1, "laptop", true, /*marked=*/true)});
  testing_support::put_outgoing(f, testing_support::outgoing(1, 1, 1, t0));
  f.take_events();

  EXPECT_TRUE(round_at(t0).empty());
  {
    auto state = f.broker->state.lock();
    EXPECT_TRUE(state->outbox.at(message_id(1)).message.waiting_for_person);
    EXPECT_TRUE(store::load_outbox(state->store).records.at(0).waiting_for_person);
    EXPECT_EQ(state->notices.size(), 1u);
  }
  EXPECT_EQ(f.take_events(),
            (events_of(BridgeEvent::NeedsApprovalToSend{message_id(1), "alice", "bob", "laptop", false})));
  EXPECT_TRUE(round_at(t0 + 60'000).empty());

  ASSERT_TRUE(approve(*f.broker, message_id(1)).has_value());
  EXPECT_EQ(round_at(t0 + 60'000).size(), 1u);
  // Released once, it is never held again while the broker runs.
  EXPECT_EQ(round_at(t0 + 120'000).size(), 1u);
  EXPECT_FALSE(f.broker->state.lock()->outbox.at(message_id(1)).message.waiting_for_person);
}

// Runs the real tick task on a test runtime and reads frames from the port as the link would get
// them.
TEST(BrokerTickTask, WakeUpRunsOnlyTheRoundAndFramesLeaveThroughThePort) {
  BrokerFixture f(false);
  // A one-hour period means only the immediate first tick runs during the test.
  f.settings.limits.tick_period = Duration::of_seconds(3'600);  // only the first tick comes
  f.open();
  f.set_computers({BrokerFixture::computer(1, "laptop")});
  auto down = f.link->attach();
  async::testing::Runtime runtime;
  spawn_tracked(*f.broker, runtime.executor(), tick_task(f.broker));

  // Waits for the next LinkDown::Send, checks its kind and target, then decodes the body. Returns
  // nothing on timeout or a body that does not decode.
  auto next_frame = [&]() -> std::optional<Wire> {
    std::optional<link::LinkDown> got;
    if (!async::testing::eventually([&] { return (got = down.try_receive()).has_value(); })) return std::nullopt;
    const auto& send = std::get<link::LinkDown::Send>(got->value);
    EXPECT_EQ(send.kind, "mirelot.bridge.1");
    EXPECT_EQ(send.to, BrokerFixture::serial(1));
    auto w = wire::read_wire(send.body);
    return w ? std::optional<Wire>(*w) : std::nullopt;
  };

  // The first tick is due at once: the sessions are announced.
  auto first = next_frame();
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(std::holds_alternative<Wire::Sessions>(first->value));

  // Past the announce interval a wake-up sends the message but, without a
  // tick, announces nothing.
  f.clock.advance(60'000);
  testing_support::put_outgoing(f, testing_support::outgoing(1, 1, 1, f.clock.now_ms()));
  f.broker->wake.notify();
  auto second = next_frame();
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(std::holds_alternative<Wire::Part>(second->value));
  // The wait gives a late frame time to arrive, so none arriving shows the wake-up ran no
  // announcement.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(down.try_receive().has_value());

  // Aborts the tracked tasks and checks that joining them finishes on the runtime.
  f.broker->tasks.abort_all();
  EXPECT_TRUE(runtime.run(f.broker->tasks.join()));
}

}  // namespace
}  // namespace bridge::broker
