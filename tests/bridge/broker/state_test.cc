/*
 * Checks the broker's state across its life: opening from a folder, the notice ring, the
 * per-computer rules, saving, the loop guard and a full restart. Most tests build a BrokerFixture,
 * which opens a broker over its own folder. BrokerFixture(false) leaves it closed so records can
 * first be written through the store:: functions, and f.open() then loads them. State is read
 * through f.broker->state.lock(). Tests keep that guard in an inner scope before calls that lock
 * again, such as reopen, take_events or another lock. The helpers fix every field but id and seq,
 * so only those vary between records.
 */
#include "bridge/broker/state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <map>
#include <string>
#include <tuple>
#include <variant>

#include "bridge/broker/inbox.h"
#include "bridge/broker/send.h"
#include "bridge/util/ids.h"
#include "bridge/records/trusted.h"
#include "platform/fs.h"
#include "support/broker_fixture.h"

namespace bridge::broker {
namespace {

using records::InboxEntry;
using records::MessageState;
using records::Notice;
using records::NoticeKind;
using records::OutgoingMessage;
using testing_support::BrokerFixture;

// A Ready, approved entry for session "bob" from "alice", sent from serial(0), which the open test
// shows is the broker's own serial. n chooses the id and seq the sequence number.
InboxEntry inbox_entry(unsigned n, std::uint64_t seq, MessageState state = MessageState::Ready) {
  InboxEntry e;
  e.id = BrokerFixture::message_id(n);
  e.seq = seq;
  e.session = "bob";
  e.from_session = "alice";
  e.from_computer = "Desk Top";
  e.from_serial = BrokerFixture::serial(0);
  e.here = true;
  e.state = state;
  e.approved = true;
  e.body = "hello";
  return e;
}

// A message from "alice" to "carol" on serial(1), labelled "laptop". No send time or approval is
// set, so it is due at once unless its computer is marked.
OutgoingMessage outgoing(unsigned n, std::uint64_t seq) {
  OutgoingMessage m;
  m.id = BrokerFixture::message_id(n);
  m.seq = seq;
  m.to_serial = BrokerFixture::serial(1);
  m.to_computer = "laptop";
  m.to_session = "carol";
  m.from_session = "alice";
  m.body = "hi";
  return m;
}

// An unread Damaged{1} notice at time `at`, with an optional session and the third field left
// empty.
Notice notice(std::uint64_t at, std::optional<std::string> session = std::nullopt) {
  return Notice{at, std::move(session), std::nullopt, NoticeKind::Damaged{1}, false};
}

// Writes raw bytes with no checks, used to plant files the store must reject as damaged.
void write_file(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

// ms() truncates the sub-second part and clamps at the uint64 maximum instead of wrapping.
TEST(BrokerDuration, MillisecondsSaturate) {
  EXPECT_EQ(Duration::of_seconds(3'600).ms(), 3'600'000u);
  EXPECT_EQ(Duration::of_ms(1'234).ms(), 1'234u);
  EXPECT_EQ((Duration{0, 999'999}).ms(), 0u);
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // (kMax / 1000 + 1) seconds times 1000 exceeds uint64, so the result saturates to kMax.
  EXPECT_EQ(Duration::of_seconds(kMax / 1000 + 1).ms(), kMax);
  EXPECT_EQ((Duration{kMax / 1000, 999'999'999}).ms(), kMax);
  // chrono() clamps to the int64 maximum count, since kMax seconds cannot fit a signed count.
  EXPECT_EQ(Duration::of_seconds(kMax).chrono().count(), std::numeric_limits<std::int64_t>::max());
}

// A fresh folder gives next_seq 1, no records, the fixture's serial and label, and a one-hour
// guard window. Opening writes no state.json until something is saved.
TEST(BrokerOpen, EmptyFolderOpensEmpty) {
  BrokerFixture f;
  auto state = f.broker->state.lock();
  EXPECT_EQ(state->next_seq, 1u);
  EXPECT_TRUE(state->notices.empty());
  EXPECT_TRUE(state->inbox.empty());
  EXPECT_TRUE(state->outbox.empty());
  EXPECT_EQ(state->own_serial, BrokerFixture::serial(0));
  EXPECT_EQ(state->computer_label, "Desk Top");
  EXPECT_EQ(state->guard.window_ms, 3'600'000u);
  EXPECT_FALSE(std::filesystem::exists(f.folder() / "state.json"));
}

// next_seq is one past the highest seq in either folder. {7, 12} and {12, 7} both give 13. At kMax
// - 1 it gives kMax, and at kMax it stays kMax rather than wrapping to 0.
TEST(BrokerOpen, NextSeqFollowsTheHighestOfBothFolders) {
  struct Case {
    std::uint64_t inbox_max;
    std::uint64_t outbox_max;
    std::uint64_t next;
  };
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  const Case cases[] = {{7, 12, 13}, {12, 7, 13}, {kMax - 1, 3, kMax}, {kMax, 3, kMax}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.inbox_max);
    BrokerFixture f(false);
    auto store = store::open(f.folder());
    ASSERT_TRUE(store);
    ASSERT_TRUE(store::write_inbox_entry(*store, inbox_entry(1, 2)));
    ASSERT_TRUE(store::write_inbox_entry(*store, inbox_entry(2, c.inbox_max)));
    ASSERT_TRUE(store::write_outgoing(*store, outgoing(3, c.outbox_max)));
    f.open();
    auto state = f.broker->state.lock();
    EXPECT_EQ(state->next_seq, c.next);
    EXPECT_EQ(state->inbox.size(), 2u);
    EXPECT_EQ(state->outbox.size(), 1u);
    // Send time and person approval are not restored from disk, so a reopened outbox entry starts
    // unsent and unapproved.
    EXPECT_FALSE(state->outbox.begin()->second.last_sent_ms);
    EXPECT_FALSE(state->outbox.begin()->second.person_approved);
  }
}

// Three unreadable files, two in the inbox and one in the outbox, give a single Damaged{3} notice
// stamped with the start time. That notice is saved to state.json at once.
TEST(BrokerOpen, DamagedFilesGiveOneNoticeAndAreSaved) {
  BrokerFixture f(false);
  auto store = store::open(f.folder());
  ASSERT_TRUE(store);
  ASSERT_TRUE(store::write_inbox_entry(*store, inbox_entry(1, 1)));
  write_file(f.folder() / "inbox" / (BrokerFixture::message_id(2) + ".json"), "{not json");
  // An empty file counts as damaged, the same as malformed JSON.
  write_file(f.folder() / "inbox" / (BrokerFixture::message_id(3) + ".json"), "");
  write_file(f.folder() / "outbox" / (BrokerFixture::message_id(4) + ".json"), "[1,2");
  f.open();
  {
    auto state = f.broker->state.lock();
    ASSERT_EQ(state->notices.size(), 1u);
    EXPECT_EQ(state->notices[0].what, NoticeKind(NoticeKind::Damaged{3}));
    EXPECT_EQ(state->notices[0].at_ms, BrokerFixture::kStartMs);
    EXPECT_FALSE(state->notices[0].read);
    EXPECT_EQ(state->inbox.size(), 1u);
  }
  auto saved = store::load_state(*store);
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->notices.size(), 1u);
  EXPECT_EQ(saved->notices[0].what, NoticeKind(NoticeKind::Damaged{3}));

  // The files are set aside, so a second start has nothing new to report.
  f.reopen();
  EXPECT_EQ(f.broker->state.lock()->notices.size(), 1u);
}

// When state.json cannot be parsed, open fails before the folders are scanned. The damaged inbox
// file keeps its .json name and no .damaged file appears.
TEST(BrokerOpen, DamagedStateFailsAndTouchesNothing) {
  BrokerFixture f(false);
  auto store = store::open(f.folder());
  ASSERT_TRUE(store);
  write_file(f.folder() / "state.json", "{\"sessions\":[");
  write_file(f.folder() / "inbox" / (BrokerFixture::message_id(2) + ".json"), "{not json");
  // open is called directly so its error can be read, with a fresh event sender of kEventCapacity.
  auto state = open(*store, f.settings, f.link, async::BroadcastSender<BridgeEvent>(kEventCapacity), 5);
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().message, "the bridge state is damaged");
  EXPECT_TRUE(std::filesystem::exists(f.folder() / "inbox" / (BrokerFixture::message_id(2) + ".json")));
  EXPECT_FALSE(std::filesystem::exists(f.folder() / "inbox" / (BrokerFixture::message_id(2) + ".damaged")));
}

// Runs once walled and once not. Walled keeps Ready entries and auto_delivery as saved. Otherwise
// each Ready entry is asked about again and auto_delivery is turned off.
TEST(BrokerOpen, ReadyStaysReadyOnlyWhenWalled) {
  for (bool walled : {true, false}) {
    SCOPED_TRACE(walled);
    BrokerFixture f(false);
    f.settings.walled = walled;
    auto store = store::open(f.folder());
    ASSERT_TRUE(store);
    ASSERT_TRUE(store::write_inbox_entry(*store, inbox_entry(1, 1, MessageState::Ready)));
    ASSERT_TRUE(store::write_inbox_entry(*store, inbox_entry(2, 2, MessageState::Delivered)));
    records::Saved saved;
    saved.sessions.push_back({"bob", records::Tool::Codex, true, 10, std::nullopt});
    saved.sessions.push_back({"zed", records::Tool::Codex, false, 10, std::nullopt});
    ASSERT_TRUE(store::save_state(*store, saved));
    // The clock is moved 99 ms past the start so the entry's change time can be told apart from
    // the start time.
    f.clock.set(BrokerFixture::kStartMs + 99);
    f.open();

    auto state = f.broker->state.lock();
    const InboxEntry& ready = state->inbox.at(BrokerFixture::message_id(1));
    auto on_disk = store::load_inbox(*store);
    ASSERT_EQ(on_disk.records.size(), 2u);
    if (walled) {
      EXPECT_EQ(ready.state, MessageState::Ready);
      EXPECT_TRUE(ready.approved);
      EXPECT_TRUE(state->sessions.at("bob").auto_delivery);
      EXPECT_TRUE(state->notices.empty());
    } else {
      EXPECT_EQ(ready.state, MessageState::Waiting);
      EXPECT_FALSE(ready.approved);
      EXPECT_EQ(ready.changed_at_ms, BrokerFixture::kStartMs + 99);
      // The rewritten entry on disk equals the one in memory, so the downgrade to Waiting was
      // stored and not only held in memory.
      EXPECT_NE(std::ranges::find(on_disk.records, ready), on_disk.records.end());
      // Only Ready entries are downgraded. Delivered keeps its state.
      EXPECT_EQ(state->inbox.at(BrokerFixture::message_id(2)).state, MessageState::Delivered);
      EXPECT_FALSE(state->sessions.at("bob").auto_delivery);
      ASSERT_EQ(state->notices.size(), 1u);
      // One AskingAgain{1, 1} notice covers the single downgraded entry, and it is saved together
      // with the cleared auto_delivery.
      EXPECT_EQ(state->notices[0].what, NoticeKind(NoticeKind::AskingAgain{1, 1}));
      auto reread = store::load_state(*store);
      ASSERT_TRUE(reread);
      EXPECT_FALSE(reread->sessions[0].auto_delivery);
      EXPECT_EQ(reread->notices.size(), 1u);
    }
  }
}

// 201 pushes leave kMaxNotices entries with the oldest (at 1) dropped, so kMaxNotices is 200. Each
// further push drops the oldest again.
TEST(BrokerNotices, RingKeepsTheNewest200) {
  BrokerFixture f;
  auto state = f.broker->state.lock();
  for (std::uint64_t i = 1; i <= 201; ++i) push_notice(*state, notice(i));
  ASSERT_EQ(state->notices.size(), kMaxNotices);
  EXPECT_EQ(state->notices.front().at_ms, 2u);
  EXPECT_EQ(state->notices.back().at_ms, 201u);
  push_notice(*state, notice(202));
  EXPECT_EQ(state->notices.size(), kMaxNotices);
  EXPECT_EQ(state->notices.front().at_ms, 3u);
}

// A second call for the same serial while its notice is unread adds nothing and keeps the first
// time, 10. A serial missing from the computer rows is labelled "unknown". Once the notice is
// read, a new one is raised, and every notice added is saved.
TEST(BrokerNotices, PairedThroughControllerOncePerUnreadNotice) {
  BrokerFixture f;
  f.set_computers({BrokerFixture::computer(1, "laptop", true, true)});
  auto state = f.broker->state.lock();
  note_paired_through_controller(*state, BrokerFixture::serial(1), 10);
  note_paired_through_controller(*state, BrokerFixture::serial(1), 11);
  ASSERT_EQ(state->notices.size(), 1u);
  EXPECT_EQ(state->notices[0].what,
            NoticeKind(NoticeKind::PairedThroughController{"laptop", BrokerFixture::serial(1)}));
  EXPECT_EQ(state->notices[0].at_ms, 10u);

  // Another computer gets its own; once read, the same one comes again.
  note_paired_through_controller(*state, BrokerFixture::serial(7), 12);
  ASSERT_EQ(state->notices.size(), 2u);
  EXPECT_EQ(state->notices[1].what,
            NoticeKind(NoticeKind::PairedThroughController{"unknown", BrokerFixture::serial(7)}));
  state->notices[0].read = true;
  note_paired_through_controller(*state, BrokerFixture::serial(1), 13);
  EXPECT_EQ(state->notices.size(), 3u);

  auto saved = store::load_state(state->store);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->notices.size(), 3u);
}

// Serial 1 has two rows. The label and mark come from the first row ("laptop", unmarked), not from
// the later marked one. A serial with no row at all counts as marked.
TEST(BrokerRules, MarksAndLabelsComeFromThePort) {
  BrokerFixture f;
  f.set_computers({BrokerFixture::computer(1, "laptop", true, false), BrokerFixture::computer(2, "tower", false, true),
                   BrokerFixture::computer(1, "second row", true, true)});
  auto rows = f.link->computers();
  EXPECT_EQ(computer_label_for(rows, BrokerFixture::serial(1)), "laptop");
  EXPECT_EQ(computer_label_for(rows, BrokerFixture::serial(3)), "unknown");
  auto state = f.broker->state.lock();
  EXPECT_FALSE(computer_is_marked(*state, BrokerFixture::serial(1)));
  EXPECT_TRUE(computer_is_marked(*state, BrokerFixture::serial(2)));
  EXPECT_TRUE(computer_is_marked(*state, BrokerFixture::serial(3)));
}

// held_outgoing_count counts only messages to the serial that wait for the person. Serial 1 has
// two held and one free, giving 2.
TEST(BrokerRules, CountsPerComputer) {
  BrokerFixture f;
  auto state = f.broker->state.lock();
  auto add_out = [&](unsigned n, unsigned to, bool held) {
    auto m = outgoing(n, n);
    m.to_serial = BrokerFixture::serial(to);
    m.waiting_for_person = held;
    state->outbox[m.id] = OutboxEntry{m, std::nullopt, false};
  };
  add_out(1, 1, true);
  add_out(2, 1, true);
  add_out(3, 1, false);
  add_out(4, 2, true);
  EXPECT_EQ(held_outgoing_count(*state, BrokerFixture::serial(1)), 2u);
  EXPECT_EQ(held_outgoing_count(*state, BrokerFixture::serial(3)), 0u);

  // flagged_waiting_count counts Waiting entries from the serial with at least one origin flag
  // set. Entries 1–3 each set one flag, giving 3.
  auto add_in = [&](unsigned n, MessageState st, bool internet, bool controller, bool paired_internet) {
    auto e = inbox_entry(n, n, st);
    e.from_serial = BrokerFixture::serial(1);
    e.over_internet = internet;
    e.paired_through_controller = controller;
    e.paired_over_internet = paired_internet;
    state->inbox.insert_or_assign(e.id, e);
  };
  add_in(1, MessageState::Waiting, true, false, false);
  add_in(2, MessageState::Waiting, false, true, false);
  add_in(3, MessageState::Waiting, false, false, true);
  add_in(4, MessageState::Waiting, false, false, false);  // no origin flag
  add_in(5, MessageState::Ready, true, false, false);     // not waiting
  EXPECT_EQ(flagged_waiting_count(*state, BrokerFixture::serial(1)), 3u);
  EXPECT_EQ(flagged_waiting_count(*state, BrokerFixture::serial(2)), 0u);
}

// trusted.json is read on every call. A missing or unparseable file gives false.
TEST(BrokerRules, TrustedOverInternetReadsTheFileEachTime) {
  BrokerFixture f;
  const Serial s1 = BrokerFixture::serial(1);
  EXPECT_FALSE(trusted_over_internet(f.folder(), s1));  // no file
  write_file(f.folder() / "trusted.json", "not json");
  EXPECT_FALSE(trusted_over_internet(f.folder(), s1));
  // Keys whose serials the test does not know ahead: take them from the file.
  const std::string key_a(64, 'a');
  const std::string key_b(64, 'b');
  write_file(f.folder() / "trusted.json",
             "[{\"public\":\"" + key_a + "\",\"name\":\"a\",\"over_internet\":true},{\"public\":\"" + key_b +
                 "\",\"name\":\"b\"}]");
  // The serials are derived from the keys by the identity code, so they are read back from the
  // loaded file.
  auto trusted = identity::load_trusted(f.folder());
  ASSERT_TRUE(trusted);
  ASSERT_EQ(trusted->peers.size(), 2u);
  EXPECT_TRUE(trusted_over_internet(f.folder(), trusted->peers[0].serial));
  // A peer without over_internet is not trusted over the internet, even though it is listed.
  EXPECT_FALSE(trusted_over_internet(f.folder(), trusted->peers[1].serial));
}

// save writes sessions sorted by name and drops their connection. It writes computers sorted by
// serial, with their announced sessions, plus the guard tracks and the notices. A reopen restores
// all of them.
TEST(BrokerSave, WritesSessionsComputersGuardAndNotices) {
  BrokerFixture f;
  f.add_session("bob", records::Tool::Cursor, true);
  f.add_session("alice", records::Tool::Codex, false);
  // announce(serial, sessions) records the session names a computer reported.
  f.announce(2, {"x"});
  f.announce(1, {"y", "z"});
  {
    auto state = f.broker->state.lock();
    state->sessions.at("bob").connection = 7;
    state->guard.note_sent("alice", 100);
    push_notice(*state, notice(5, "bob"));
    save(*state);
  }
  auto saved = store::load_state(f.broker->state.lock()->store);
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->sessions.size(), 2u);
  EXPECT_EQ(saved->sessions[0].name, "alice");
  EXPECT_EQ(saved->sessions[1].name, "bob");
  EXPECT_FALSE(saved->sessions[1].connection);
  ASSERT_EQ(saved->computers.size(), 2u);
  EXPECT_EQ(saved->computers[0].serial, BrokerFixture::serial(1));
  EXPECT_EQ(saved->computers[0].sessions.size(), 2u);
  EXPECT_EQ(saved->guard.at("alice").last, records::Direction::Sent);
  EXPECT_EQ(saved->notices.size(), 1u);

  f.reopen();
  auto state = f.broker->state.lock();
  EXPECT_EQ(state->sessions.size(), 2u);
  EXPECT_FALSE(state->sessions.at("bob").connection);
  EXPECT_TRUE(state->sessions.at("bob").auto_delivery);
  EXPECT_EQ(state->computers.at(BrokerFixture::serial(2)).size(), 1u);
  EXPECT_EQ(state->guard.tracks.at("alice").last_at_ms, 100u);
  EXPECT_EQ(state->notices.size(), 1u);
}

// A failed save leaves the earlier state.json byte for byte. The in-memory change, carol's
// session, is kept.
TEST(BrokerSave, FailureChangesNothing) {
  BrokerFixture f;
  f.add_session("bob");
  {
    auto state = f.broker->state.lock();
    save(*state);
  }
  const std::string before = *platform::fs::read_file(f.folder() / "state.json");
  // A folder named like the temporary file makes the atomic replace fail.
  std::filesystem::create_directory(f.folder() / "state.tmp");
  // A file inside keeps the folder from being empty.
  std::filesystem::create_directory(f.folder() / "state.tmp" / "keep");
  f.add_session("carol");
  {
    auto state = f.broker->state.lock();
    save(*state);
    EXPECT_EQ(state->sessions.size(), 2u);
  }
  EXPECT_EQ(*platform::fs::read_file(f.folder() / "state.json"), before);
}

// The Broker block copies its tick period and walled flag from settings. Its hello timeout is 3
// seconds, its permit pools start full, and next_connection starts at 1.
TEST(BrokerBlock, BuiltFromSettingsAndState) {
  BrokerFixture f(false);
  f.settings.limits.tick_period = Duration::of_ms(50);
  f.settings.walled = false;
  f.open();
  const Broker& b = *f.broker;
  EXPECT_EQ(b.tick_period, Duration::of_ms(50));
  EXPECT_EQ(b.hello_timeout, Duration::of_seconds(3));
  EXPECT_FALSE(b.walled);
  EXPECT_TRUE(b.link.has_value());
  EXPECT_EQ(b.link_port, f.link);
  EXPECT_EQ(b.greeting.available(), kGreetingPermits);
  EXPECT_EQ(b.requests.available(), kRequestPermits);
  EXPECT_EQ(f.broker->next_connection.fetch_add(1), 1u);

  // The block's own event handle reaches the state's subscribers.
  b.events.send(BridgeEvent{BridgeEvent::SessionsChanged{}});
  EXPECT_EQ(f.take_events().size(), 1u);

  platform::ManualClock clock;
  testing_support::CountingRandom random;
  // draw_tokens yields two different 64-character tokens and returns nothing once the random
  // source fails.
  auto tokens = draw_tokens(random);
  ASSERT_TRUE(tokens);
  EXPECT_EQ(tokens->session.size(), 64u);
  EXPECT_EQ(tokens->control.size(), 64u);
  EXPECT_NE(tokens->session, tokens->control);
  random.fail();
  EXPECT_FALSE(draw_tokens(random));
}

// A round is an arrival that follows a send within window_ms. Reaching max_rounds rounds stops the
// pair for good.
TEST(LoopGuard, StopsAtTheConfiguredRoundAndRestartsAfterAPause) {
  LoopGuard guard;
  guard.window_ms = 1'000;
  guard.max_rounds = 3;
  std::uint64_t t = 10'000;
  // A first arrival after nothing counts no round.
  EXPECT_EQ(guard.note_arrival("a", t), (LoopGuard::Arrival{LoopGuard::Verdict::GoOn, 0}));
  guard.note_sent("a", ++t);
  EXPECT_EQ(guard.note_arrival("a", ++t), (LoopGuard::Arrival{LoopGuard::Verdict::GoOn, 1}));
  // Two arrivals in a row count one round only.
  EXPECT_EQ(guard.note_arrival("a", ++t), (LoopGuard::Arrival{LoopGuard::Verdict::GoOn, 1}));
  guard.note_sent("a", ++t);
  EXPECT_EQ(guard.note_arrival("a", ++t), (LoopGuard::Arrival{LoopGuard::Verdict::GoOn, 2}));
  guard.note_sent("a", ++t);
  // The third round reaches max_rounds = 3, so this arrival stops the pair and reports StoppedNow.
  EXPECT_EQ(guard.note_arrival("a", ++t), (LoopGuard::Arrival{LoopGuard::Verdict::StoppedNow, 3}));
  EXPECT_TRUE(guard.tracks.at("a").stopped);
  // Stopped stays stopped, even after a long pause; a send is still noted.
  guard.note_sent("a", t + 5'000);
  EXPECT_EQ(guard.tracks.at("a").rounds, 3u);
  EXPECT_EQ(guard.tracks.at("a").last_at_ms, t + 5'000);
  EXPECT_EQ(guard.note_arrival("a", t + 5'001), (LoopGuard::Arrival{LoopGuard::Verdict::AlreadyStopped, 3}));

  // A pause of exactly the window still counts; one millisecond more starts over.
  guard.note_sent("b", 100);
  // The send at 100 and arrival at 1,100 are exactly window_ms apart, which still counts a round.
  EXPECT_EQ(guard.note_arrival("b", 1'100).rounds, 1u);
  guard.note_sent("b", 1'100);
  // A gap of 1,001 ms resets rounds to 0, and the arrival becomes the last direction.
  EXPECT_EQ(guard.note_arrival("b", 2'101).rounds, 0u);
  EXPECT_EQ(guard.tracks.at("b").last, records::Direction::Received);
  guard.note_sent("b", 2'102);
  guard.note_sent("b", 3'103);  // a long pause between sends also starts over
  // The send at 3,103 came after a long pause and restarted the count, so this arrival counts
  // round 1.
  EXPECT_EQ(guard.note_arrival("b", 3'104).rounds, 1u);
  // A clock that went back counts as no pause.
  guard.note_sent("b", 3'104);
  // An arrival stamped before the last send counts as no pause, so the round count goes from 1 to
  // 2.
  EXPECT_EQ(guard.note_arrival("b", 50).rounds, 2u);
}

// Builds local and remote traffic, a delivery, a connection and a notice, then compares everything
// saved before and after a reopen.
TEST(BrokerRestart, StateAndMessagesSurviveAStop) {
  BrokerFixture f;
  f.add_session("alice", records::Tool::Codex, true);
  f.add_session("bob", records::Tool::Claude, true);
  f.add_session("carol", records::Tool::Cursor, false);
  f.set_computers({BrokerFixture::computer(1, "laptop", true), BrokerFixture::computer(2, "ctl", true, true)});
  f.announce(1, {"dave"});

  // Each send moves the clock 1 s on, so every record gets a distinct time.
  auto send = [&](const std::string& from, const std::string& to, std::optional<std::string> computer = {}) {
    f.clock.advance(1'000);
    auto sent = handle_send(*f.broker, from, to, computer, "message from " + from);
    EXPECT_TRUE(sent);
  };
  send("alice", "bob");
  send("bob", "alice");
  send("alice", "bob");
  send("alice", "carol");          // waits for the person
  send("alice", "dave");           // queued for the laptop
  send("bob", "erin", "ctl");      // held for the person: a notice
  f.clock.advance(1'000);
  // Bob's inbox holds the two messages from alice. Recording them as delivered leaves them in the
  // inbox as finished entries.
  auto read = handle_read_inbox(*f.broker, "bob");
  ASSERT_EQ(std::get<protocol::Reply::Delivery>(read.value).messages.size(), 2u);
  record_delivered(*f.broker, "bob", std::get<protocol::Reply::Delivery>(read.value).messages);
  {
    auto state = f.broker->state.lock();
    // A live connection id is set so the reopen can show it is not restored.
    state->sessions.at("bob").connection = 3;
    push_notice(*state, Notice{5, "alice", std::nullopt, NoticeKind::Damaged{1}, false});
    save(*state);
  }

  // The snapshot leaves out connections and the runtime-only outbox fields, which a restart clears
  // by design.
  auto before = [&] {
    auto state = f.broker->state.lock();
    std::map<std::string, records::Session> sessions = state->sessions;
    for (auto& [name, s] : sessions) s.connection.reset();
    std::map<std::string, records::OutgoingMessage> outbox;
    for (const auto& [id, e] : state->outbox) outbox.emplace(id, e.message);
    return std::tuple(sessions, state->inbox, outbox, state->guard.tracks,
                      std::vector<Notice>(state->notices.begin(), state->notices.end()), state->computers,
                      state->next_seq);
  };
  const auto was = before();
  // The inbox has bob's two messages plus one each for alice and carol. The outbox holds the
  // messages for dave and erin.
  EXPECT_EQ(std::get<1>(was).size(), 4u);
  EXPECT_EQ(std::get<2>(was).size(), 2u);

  f.reopen();
  EXPECT_EQ(before(), was);
  {
    auto state = f.broker->state.lock();
    for (const auto& [id, e] : state->outbox) {
      EXPECT_FALSE(e.last_sent_ms);
      EXPECT_FALSE(e.person_approved);
    }
    EXPECT_FALSE(state->sessions.at("bob").connection);
  }
  // Nothing new to report at the start, and seqs go on where they were.
  EXPECT_EQ(f.broker->state.lock()->notices.size(), std::get<4>(was).size());
  send("alice", "bob");
  auto state = f.broker->state.lock();
  // The new send takes the saved next_seq, so the counter moves one past it.
  EXPECT_EQ(state->next_seq, std::get<6>(was) + 1);
}

}  // namespace
}  // namespace bridge::broker
