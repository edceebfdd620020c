/*
 * Drives handle_send and accept_message on a broker built by BrokerFixture. A send checks the
 * sender, target, body and computer in a fixed order. It then stores either an inbox entry for a
 * local session or an outbox entry for another computer, writes it to its file and to state.json,
 * notes the send in the loop guard, and wakes the broker. accept_message puts an entry into an
 * inbox and keeps limits on pending entries, bytes and finished entries: it empties or drops the
 * oldest delivered entries but spares those still in flight to a reader. The tests also check what
 * a failed write leaves behind and how store failures are reported.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "bridge/broker/decisions.h"
#include "bridge/broker/inbox.h"
#include "bridge/broker/send.h"
#include "platform/fs.h"
#include "support/broker_fixture.h"

namespace bridge::broker {
namespace {

using protocol::SentState;
using records::InboxEntry;
using records::MessageState;
using records::Tool;
using testing_support::BrokerFixture;

using SendResult = std::expected<SendOutcome, RefusalCode>;

// Wraps handle_send with the computer as the last, optional argument; the text defaults to hello.
SendResult send(BrokerFixture& f, const std::string& from, std::string_view to, std::string_view text = "hello",
                std::optional<std::string> computer = std::nullopt) {
  return handle_send(*f.broker, from, to, computer, text);
}

// Puts an outgoing message from alice to carol with seq n straight into the outbox in memory,
// without writing a file. Its id is message_id(n + 0x200000), so it stays apart from
// small-numbered ids. held sets waiting_for_person, which the held-message limit counts.
void put_outgoing(BrokerState& state, std::uint64_t n, const Serial& to, bool held, std::string body = "x") {
  records::OutgoingMessage m;
  m.id = BrokerFixture::message_id(n + 0x200000);
  m.seq = n;
  m.to_serial = to;
  m.to_session = "carol";
  m.from_session = "alice";
  m.waiting_for_person = held;
  m.body = std::move(body);
  std::string id = m.id;
  state.outbox[id] = OutboxEntry{std::move(m), std::nullopt, false};
}

class BrokerSend : public ::testing::Test {
 protected:
  // Two local sessions, both with automatic delivery on; the last argument is true here, and the
  // test with delivery off passes false.
  void SetUp() override {
    f.add_session("alice", Tool::Codex, true);
    f.add_session("bob", Tool::Claude, true);
  }

  // state.json holds what the state in memory saves: a send writes it with
  // the receiver's entry, before the sender's note is made in memory.
  void expect_saved_as_in_memory() {
    // Compares the file on disk with what saved_state derives from the state in memory, both under
    // one lock.
    auto state = f.broker->state.lock();
    EXPECT_EQ(store::load_state(state->store), saved_state(*state));
  }

  BrokerFixture f;
};

TEST_F(BrokerSend, LocalMessageIsStoredReadyAndAnnounced) {
  // A fixed clock lets the entry's sent time be checked exactly.
  f.clock.set(BrokerFixture::kStartMs + 5);
  auto sent = send(f, "alice", "bob", "hi\r\nthere ");
  ASSERT_TRUE(sent) << static_cast<int>(sent.error());
  EXPECT_EQ(sent->state, SentState{SentState::Ready{}});
  EXPECT_EQ(sent->id.size(), 32u);
  // A send wakes the broker even when the receiver is local.
  EXPECT_TRUE(f.broker->wake.try_take());

  auto state = f.broker->state.lock();
  const InboxEntry& e = state->inbox.at(sent->id);
  // The first send in a fresh broker takes seq 1 and leaves next_seq at 2.
  EXPECT_EQ(e.seq, 1u);
  EXPECT_EQ(e.session, "bob");
  EXPECT_EQ(e.from_session, "alice");
  EXPECT_EQ(e.from_tool, Tool::Codex);
  // Local sends name this computer by the fixture's own name and serial 0.
  EXPECT_EQ(e.from_computer, "Desk Top");
  EXPECT_EQ(e.from_serial, BrokerFixture::serial(0));
  EXPECT_TRUE(e.here);
  EXPECT_EQ(e.sent_at_ms, BrokerFixture::kStartMs + 5);
  EXPECT_EQ(e.state, MessageState::Ready);
  EXPECT_FALSE(e.held || e.approved);
  EXPECT_EQ(e.body, "hi\nthere ");  // cleaned, not trimmed
  EXPECT_EQ(state->next_seq, 2u);
  // The sender's guard track records its last direction as Sent.
  EXPECT_EQ(state->guard.tracks.at("alice").last, records::Direction::Sent);

  auto on_disk = store::load_inbox(state->store);
  ASSERT_EQ(on_disk.records.size(), 1u);
  EXPECT_EQ(on_disk.records[0], e);
  EXPECT_EQ(store::load_state(state->store), saved_state(*state));
  state.unlock();
  EXPECT_EQ(f.take_events(), (std::vector<BridgeEvent>{BridgeEvent{BridgeEvent::Ready{sent->id, "bob"}}}));
}

TEST_F(BrokerSend, RefusalsInTheOrderOfTheChecks) {
  // kMaxBodyBytes bytes is the longest body accepted and one byte more is TooLong. CR LF counts
  // once, so kMaxBodyBytes - 1 bytes plus CR LF still fits.
  const std::string longest(kMaxBodyBytes, 'a');
  struct Case {
    const char* what;
    std::string from;
    std::string to;
    std::string text;
    std::optional<std::string> computer;
    std::optional<RefusalCode> code;  // none: sent
  };
  // The cases follow the order in which the checks run. The sender is checked first, so an unknown
  // sender with empty text is NotRegistered, and a target with a leading blank is NoSuchSession
  // before the empty text is looked at. Naming this computer in any letter case still checks the
  // sessions here, so nobody is NoSuchSession rather than NoSuchComputer, and a computer of only
  // blanks counts as none. Three cases send: the longest body, the CR LF body and the blank
  // computer.
  const Case cases[] = {
      {"unknown sender", "zed", "bob", "", std::nullopt, RefusalCode::NotRegistered},
      {"bad target name", "alice", " bob", "", std::nullopt, RefusalCode::NoSuchSession},
      {"no such session", "alice", "nobody", "hi", std::nullopt, RefusalCode::NoSuchSession},
      {"only white space", "alice", "bob", " \r\n\t\xE2\x80\x83", std::nullopt, RefusalCode::Empty},
      {"longest body", "alice", "bob", longest, std::nullopt, std::nullopt},
      {"one byte more", "alice", "bob", longest + "b", std::nullopt, RefusalCode::TooLong},
      {"CR LF counts once", "alice", "bob", longest.substr(1) + "\r\n", std::nullopt, std::nullopt},
      {"to self", "alice", "alice", "hi", std::nullopt, RefusalCode::ToSelf},
      {"to self naming this computer", "alice", "alice", "hi", "desk top", RefusalCode::ToSelf},
      {"no such session here", "alice", "nobody", "hi", "DESK TOP", RefusalCode::NoSuchSession},
      {"no such computer", "alice", "bob", "hi", "elsewhere", RefusalCode::NoSuchComputer},
      {"blank computer is none", "alice", "bob", "hi", " \t", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto sent = send(f, c.from, c.to, c.text, c.computer);
    if (c.code) {
      ASSERT_FALSE(sent);
      EXPECT_EQ(sent.error(), *c.code);
    } else {
      EXPECT_TRUE(sent);
    }
    EXPECT_TRUE(f.broker->wake.try_take());  // woken whatever the answer
  }
  // Refusals left no entry and no note of a send beyond the three that went.
  EXPECT_EQ(f.broker->state.lock()->inbox.size(), 3u);
}

// With the random source failing, the send is Failed and takes no seq: next_seq stays 1 and no
// guard track is made.
TEST_F(BrokerSend, FailingRandomSourceIsFailedAndChangesNothing) {
  f.random.fail();
  auto sent = send(f, "alice", "bob");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), RefusalCode::Failed);
  auto state = f.broker->state.lock();
  EXPECT_TRUE(state->inbox.empty());
  EXPECT_EQ(state->next_seq, 1u);
  EXPECT_TRUE(state->guard.tracks.empty());
}

TEST_F(BrokerSend, ThisComputerByNameOrSerialInAnyForm) {
  // Builds the own serial lowercased and split into groups of four by dashes, so ABCDEFGH would
  // become abcd-efgh. Like names that differ only in letter case or outer blanks, both forms name
  // this computer.
  const std::string own = BrokerFixture::serial(0).text();
  std::string grouped;
  for (std::size_t i = 0; i < own.size(); ++i) {
    if (i > 0 && i % 4 == 0) grouped += '-';
    grouped += static_cast<char>(std::tolower(static_cast<unsigned char>(own[i])));
  }
  for (const std::string& computer : {std::string("dESK tOP"), std::string("  Desk Top "), own, grouped}) {
    SCOPED_TRACE(computer);
    auto sent = send(f, "alice", "bob", "hi", computer);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->state, SentState{SentState::Ready{}});
  }
}

TEST_F(BrokerSend, ComputerNamesPreferUnmarkedComputers) {
  // Two computers called "Tower" (one marked), and two called "Pair" (both marked).
  f.set_computers({BrokerFixture::computer(1, "Tower", true, true), BrokerFixture::computer(2, "Tower", true, false),
                   BrokerFixture::computer(3, "Pair", true, true), BrokerFixture::computer(4, "Pair", false, true)});
  // When two computers share a name, the unmarked one is chosen: serial 2, queued as connected.
  // When every match is marked, the name is Ambiguous. A serial names exactly one computer, here
  // the marked one, and sends to it wait here for the person.
  auto sent = send(f, "alice", "carol", "hi", "tOWER");
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->state, SentState{SentState::Queued{true}});
  EXPECT_EQ(f.broker->state.lock()->outbox.at(sent->id).message.to_serial, BrokerFixture::serial(2));

  auto pair = send(f, "alice", "carol", "hi", "pair");
  ASSERT_FALSE(pair);
  EXPECT_EQ(pair.error(), RefusalCode::Ambiguous);

  // A serial picks the marked one among equal names.
  auto by_serial = send(f, "alice", "carol", "hi", BrokerFixture::serial(1).text());
  ASSERT_TRUE(by_serial);
  EXPECT_EQ(by_serial->state, SentState{SentState::WaitingHere{}});
}

// Computer 1 is connected, 2 is not, and 3 is connected with an empty list. Only the lists of
// connected computers are checked, so dave is refused on up but queued on down.
TEST_F(BrokerSend, AnnouncedListsAreCheckedOnlyForConnectedComputers) {
  f.set_computers({BrokerFixture::computer(1, "up", true), BrokerFixture::computer(2, "down", false),
                   BrokerFixture::computer(3, "silent", true)});
  f.announce(1, {"carol"});
  f.announce(2, {"carol"});
  f.announce(3, {});
  struct Case {
    std::string to;
    std::string computer;
    std::expected<SentState, RefusalCode> answer;
  };
  const Case cases[] = {
      {"carol", "up", SentState{SentState::Queued{true}}},
      {"dave", "up", std::unexpected(RefusalCode::NoSuchSession)},
      {"dave", "down", SentState{SentState::Queued{false}}},
      {"dave", "silent", std::unexpected(RefusalCode::NoSuchSession)},  // an empty list holds nobody
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.to + "@" + c.computer);
    auto sent = send(f, "alice", c.to, "hi", c.computer);
    ASSERT_EQ(sent.has_value(), c.answer.has_value());
    if (sent) {
      EXPECT_EQ(sent->state, *c.answer);
    } else {
      EXPECT_EQ(sent.error(), c.answer.error());
    }
  }
}

// Without a computer, the receiver is searched for in the lists of unmarked computers. carol is on
// a and b, so the search is Ambiguous. dave is only on the disconnected b and is queued as not
// connected. erin is on a and on the marked c, and goes to a alone.
TEST_F(BrokerSend, SessionSearchWithoutAComputer) {
  f.set_computers({BrokerFixture::computer(1, "a", true), BrokerFixture::computer(2, "b", false),
                   BrokerFixture::computer(3, "c", true, true)});
  f.announce(1, {"carol", "erin"});
  f.announce(2, {"carol", "dave"});
  f.announce(3, {"erin", "frank"});

  auto ambiguous = send(f, "alice", "carol");
  ASSERT_FALSE(ambiguous);
  EXPECT_EQ(ambiguous.error(), RefusalCode::Ambiguous);

  auto dave = send(f, "alice", "dave");
  ASSERT_TRUE(dave);
  EXPECT_EQ(dave->state, SentState{SentState::Queued{false}});

  // The marked computer is never found by a search, only when named.
  auto erin = send(f, "alice", "erin");
  ASSERT_TRUE(erin);
  EXPECT_EQ(f.broker->state.lock()->outbox.at(erin->id).message.to_serial, BrokerFixture::serial(1));
  auto frank = send(f, "alice", "frank");
  ASSERT_FALSE(frank);
  EXPECT_EQ(frank.error(), RefusalCode::NoSuchSession);
  EXPECT_TRUE(send(f, "alice", "frank", "hi", "c"));

  // A local session wins over the same name elsewhere.
  f.announce(1, {"bob"});
  auto bob = send(f, "alice", "bob");
  ASSERT_TRUE(bob);
  EXPECT_EQ(bob->state, SentState{SentState::Ready{}});

  // connected_serials keeps computers 1 and 3 from the helper's rows and leaves out the
  // disconnected 2.
  auto rows = f.link->computers();
  EXPECT_EQ(connected_serials(rows), (std::vector<Serial>{BrokerFixture::serial(1), BrokerFixture::serial(3)}));
}

// A send to another computer is stored in the outbox and in its own file, with the computer's name
// as listed, Lap Top, not as typed. The message is not yet sent or approved and raises no event,
// while the guard still notes alice's send.
TEST_F(BrokerSend, OutgoingMessageIsStoredQueued) {
  f.set_computers({BrokerFixture::computer(1, "Lap Top", true)});
  f.clock.set(BrokerFixture::kStartMs + 7);
  auto sent = send(f, "alice", "carol", "hi", "lap top");
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->state, SentState{SentState::Queued{true}});
  auto state = f.broker->state.lock();
  const OutboxEntry& entry = state->outbox.at(sent->id);
  const records::OutgoingMessage expected{sent->id, 1,    BrokerFixture::serial(1), "Lap Top", "carol", "alice",
                                          Tool::Codex, BrokerFixture::kStartMs + 7, false, "hi"};
  EXPECT_EQ(entry.message, expected);
  EXPECT_FALSE(entry.last_sent_ms);
  EXPECT_FALSE(entry.person_approved);
  auto on_disk = store::load_outbox(state->store);
  ASSERT_EQ(on_disk.records.size(), 1u);
  EXPECT_EQ(on_disk.records[0], expected);
  EXPECT_EQ(state->guard.tracks.at("alice").last, records::Direction::Sent);
  state.unlock();
  EXPECT_TRUE(f.take_events().empty());
}

// A send to a marked computer waits for the person and is stored with waiting_for_person. Two
// sends raise two events, the first a NeedsApprovalToSend for alice's message to carol on Ctl, but
// the computer's notice is left only once while it is unread.
TEST_F(BrokerSend, MarkedComputerHoldsForThePerson) {
  f.set_computers({BrokerFixture::computer(1, "Ctl", true, true, true)});
  auto sent = send(f, "alice", "carol", "hi", "ctl");
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->state, SentState{SentState::WaitingHere{}});
  auto second = send(f, "alice", "carol", "again", "ctl");
  ASSERT_TRUE(second);

  auto state = f.broker->state.lock();
  EXPECT_TRUE(state->outbox.at(sent->id).message.waiting_for_person);
  auto on_disk = store::load_outbox(state->store);
  ASSERT_EQ(on_disk.records.size(), 2u);
  EXPECT_TRUE(on_disk.records[0].waiting_for_person);
  // One notice for the computer while it is unread.
  ASSERT_EQ(state->notices.size(), 1u);
  EXPECT_EQ(state->notices[0].what,
            records::NoticeKind(records::NoticeKind::PairedThroughController{"Ctl", BrokerFixture::serial(1)}));
  state.unlock();
  auto events = f.take_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0],
            (BridgeEvent{BridgeEvent::NeedsApprovalToSend{sent->id, "alice", "carol", "Ctl", /*over_internet=*/true}}));

  // hold_for_person on an id the outbox does not hold does nothing.
  hold_for_person(*f.broker->state.lock(), BrokerFixture::message_id(999'999), 0);
  EXPECT_TRUE(f.take_events().empty());
}

// Three outbox limits are each tried at their edge: 4,096 messages in all, 67,108,864 bytes of
// bodies, and 32 held messages for a marked computer.
TEST_F(BrokerSend, OutboxLimitsAtTheirEdges) {
  const Serial laptop = BrokerFixture::serial(1);
  const Serial ctl = BrokerFixture::serial(2);
  f.set_computers({BrokerFixture::computer(1, "laptop", true), BrokerFixture::computer(2, "ctl", true, true)});
  {
    auto state = f.broker->state.lock();
    // With 4,095 messages already queued, the send that makes 4,096 is taken and the next one is
    // refused.
    for (std::uint64_t i = 0; i < 4'095; ++i) put_outgoing(*state, i + 1, laptop, false);
  }
  EXPECT_TRUE(send(f, "alice", "carol", "hi", "laptop"));  // 4,095 held before it
  auto full = send(f, "alice", "carol", "hi", "laptop");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), RefusalCode::OutboxFull);

  // Bytes: the bodies with the new one may sum exactly to the limit.
  {
    auto state = f.broker->state.lock();
    state->outbox.clear();
    // An existing body of 67,108,854 bytes leaves room for 10 more: 11 bytes are refused, and 10
    // bytes reach the limit exactly.
    put_outgoing(*state, 1, laptop, false, std::string(67'108'864 - 10, 'x'));
  }
  auto over = send(f, "alice", "carol", std::string(11, 'y'), "laptop");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), RefusalCode::OutboxFull);
  EXPECT_TRUE(send(f, "alice", "carol", std::string(10, 'y'), "laptop"));

  // Held messages for a marked computer: 32 at most; others do not count.
  {
    auto state = f.broker->state.lock();
    state->outbox.clear();
    // 31 held messages for ctl, plus one unheld for ctl and one held for laptop, neither of which
    // counts. The 32nd held message is taken, the 33rd is refused, and a send to laptop still goes
    // through.
    for (std::uint64_t i = 0; i < 31; ++i) put_outgoing(*state, i + 1, ctl, true);
    put_outgoing(*state, 40, ctl, false);
    put_outgoing(*state, 41, laptop, true);
  }
  EXPECT_TRUE(send(f, "alice", "carol", "hi", "ctl"));
  auto held_full = send(f, "alice", "carol", "hi", "ctl");
  ASSERT_FALSE(held_full);
  EXPECT_EQ(held_full.error(), RefusalCode::OutboxFull);
  EXPECT_TRUE(send(f, "alice", "carol", "hi", "laptop"));
}

// With the outbox folder replaced by a file, the write fails. Nothing stays in the outbox and no
// guard track is made, but seq 1 stays taken, so next_seq is 2.
TEST_F(BrokerSend, FailedWriteKeepsTheSeqTaken) {
  f.set_computers({BrokerFixture::computer(1, "laptop", true)});
  std::filesystem::path outbox = f.folder() / "outbox";
  std::filesystem::remove_all(outbox);
  { std::ofstream(outbox) << "in the way"; }
  auto sent = send(f, "alice", "carol", "hi", "laptop");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), RefusalCode::Failed);
  auto state = f.broker->state.lock();
  EXPECT_TRUE(state->outbox.empty());
  EXPECT_EQ(state->next_seq, 2u);
  EXPECT_FALSE(state->guard.tracks.contains("alice"));
}

TEST_F(BrokerSend, LocalEntryThatCannotBeWrittenKeepsStateJson) {
  // A first good send writes state.json, and its bytes are kept to compare after the failing send.
  ASSERT_TRUE(send(f, "alice", "bob"));
  const std::filesystem::path state_json = f.folder() / "state.json";
  const auto before = platform::fs::read_file(state_json);
  ASSERT_TRUE(before);
  std::filesystem::remove_all(f.folder() / "inbox");
  { std::ofstream(f.folder() / "inbox") << "in the way"; }

  f.clock.advance(1'000);
  // bob answers after 1,000 ms, but the inbox folder is blocked, so writing the entry for alice
  // fails.
  auto sent = send(f, "bob", "alice");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), RefusalCode::Failed);
  // Neither state.json nor bob's track took the note of the refused send.
  EXPECT_EQ(platform::fs::read_file(state_json), before);
  // The failed send leaves no state.tmp behind.
  EXPECT_FALSE(std::filesystem::exists(f.folder() / "state.tmp"));
  // bob's last direction stays Received, from alice's first send.
  EXPECT_EQ(f.broker->state.lock()->guard.tracks.at("bob").last, records::Direction::Received);
}

// A full or read-only folder shows to the client only as `failed`; the
// broker tells which file could not be written and why: once, then not again
// within the minute for the same operation and error, then once more. A read
// and a delete failing meanwhile are told for themselves.
TEST_F(BrokerSend, FailingStoreIsToldOnceAMinutePerOperation) {
  // Failures are collected through the store_failed callback, which is set before reopening so
  // that the reopened broker reports through it. The sessions are added again after the reopen.
  std::vector<StoreFailure> told;
  f.store_failed = [&](const StoreFailure& failure) { told.push_back(failure); };
  f.reopen();
  f.add_session("alice", Tool::Codex, true);
  f.add_session("bob", Tool::Claude, true);
  // A ready entry for alice, made before the inbox folder is blocked, gives the read and the
  // delete something to fail on.
  const auto& ready = f.put_inbox(1, "alice", MessageState::Ready);
  const std::string ready_id = ready.id;
  std::filesystem::remove_all(f.folder() / "inbox");
  { std::ofstream(f.folder() / "inbox") << "in the way"; }

  struct Step {
    const char* what;
    std::uint64_t advance_ms;
    std::function<void()> act;
    std::size_t told;
  };
  const auto failed_send = [&] { EXPECT_EQ(send(f, "alice", "bob").error(), RefusalCode::Failed); };
  // Counted from the first send, the steps happen at 1, 1,001, 1,001, 59,999 and 60,000 ms. The
  // second send falls within the minute and is not told. The read and the delete are other
  // operations and are told at once. The send at 59,999 ms is still inside the minute, and the one
  // at 60,000 ms is told again.
  const Step steps[] = {
      {"first send", 0, failed_send, 1},
      {"again at once", 1, failed_send, 1},
      {"a read", 1'000,
       [&] {
         // Reading alice's inbox delivers the ready entry. Recording it as delivered then tries to
         // write its file and fails.
         auto delivery = std::get<protocol::Reply::Delivery>(handle_read_inbox(*f.broker, "alice").value);
         record_delivered(*f.broker, "alice", delivery.messages);
       },
       2},
      {"a delete", 0, [&] { EXPECT_EQ(handle_delete(*f.broker, ready_id).error(), RefusalCode::Failed); }, 3},
      {"a minute less 1 ms after the first", 58'998, failed_send, 3},
      {"a minute after the first", 1, failed_send, 4},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    f.clock.advance(step.advance_ms);
    step.act();
    EXPECT_EQ(told.size(), step.told);
  }
  ASSERT_EQ(told.size(), 4u);
  // The operations are expected in the order told. Every failure names a .json file in the inbox
  // folder and carries a non-zero error code.
  const StoreOperation operations[] = {StoreOperation::Send, StoreOperation::Read, StoreOperation::Delete,
                                       StoreOperation::Send};
  for (std::size_t i = 0; i < told.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(told[i].operation, operations[i]);
    EXPECT_TRUE(told[i].file.parent_path() == f.folder() / "inbox") << platform::fs::path_to_utf8(told[i].file);
    EXPECT_EQ(platform::fs::path_to_utf8(told[i].file.extension()), ".json");
    EXPECT_NE(told[i].error.code, 0) << told[i].error.text();
  }
  // The read's failure names the ready entry's own file.
  EXPECT_EQ(platform::fs::path_to_utf8(told[1].file.filename()), ready_id + ".json");
}

// With automatic delivery off for bob, the message waits unheld and raises NeedsApproval with bob
// as receiver, alice as sender, this computer's name and three false flags.
TEST_F(BrokerSend, AutomaticDeliveryOffWaitsUnheld) {
  f.add_session("bob", Tool::Claude, false);
  auto sent = send(f, "alice", "bob");
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->state, SentState{SentState::Waiting{false}});
  auto state = f.broker->state.lock();
  EXPECT_EQ(state->inbox.at(sent->id).state, MessageState::Waiting);
  EXPECT_TRUE(state->guard.tracks.contains("alice"));
  EXPECT_FALSE(state->guard.tracks.contains("bob"));  // not eligible: the guard is not asked
  state.unlock();
  EXPECT_EQ(f.take_events(), (std::vector<BridgeEvent>{BridgeEvent{
                                 BridgeEvent::NeedsApproval{sent->id, "bob", "alice", "Desk Top", false, false, false}}}));
}

TEST_F(BrokerSend, LoopGuardStopsTheTwentiethRoundAndForgetsAfterAnIdleHour) {
  // alice writes first and bob answers; each answer is a round for alice,
  // so bob's 20th answer is the first 20th round.
  std::optional<SendResult> answer;
  // Each loop is one message from alice and one answer from bob, 1,000 ms apart, so no pause ever
  // reaches the idle hour.
  for (int i = 0; i < 20; ++i) {
    f.clock.advance(1'000);
    auto sent = send(f, "alice", "bob");
    ASSERT_TRUE(sent);
    ASSERT_EQ(sent->state, SentState{SentState::Ready{}}) << i;
    // state.json is checked against the state in memory after every send, including the one that
    // stops the loop.
    expect_saved_as_in_memory();
    f.clock.advance(1'000);
    answer = send(f, "bob", "alice");
    ASSERT_TRUE(*answer);
    expect_saved_as_in_memory();
    // Answers 1 to 19 are delivered ready; the 20th is checked after the loop.
    if (i < 19) {
      ASSERT_EQ((*answer)->state, SentState{SentState::Ready{}}) << i;
    }
  }
  // The 20th answer brings alice's count to 20 and stops her track. The answer is held and waits,
  // alice gets one LoopStopped notice naming bob, and bob's count is 19.
  EXPECT_EQ((*answer)->state, SentState{SentState::Waiting{true}});
  {
    auto state = f.broker->state.lock();
    EXPECT_TRUE(state->guard.tracks.at("alice").stopped);
    EXPECT_EQ(state->guard.tracks.at("alice").rounds, 20u);
    EXPECT_EQ(state->guard.tracks.at("bob").rounds, 19u);
    ASSERT_EQ(state->notices.size(), 1u);
    EXPECT_EQ(state->notices[0].session, "alice");
    EXPECT_EQ(state->notices[0].what, records::NoticeKind(records::NoticeKind::LoopStopped{"bob", 20}));
    EXPECT_TRUE(state->inbox.at((*answer)->id).held);
  }
  auto events = f.take_events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2], (BridgeEvent{BridgeEvent::LoopStopped{"alice", "bob", 20}}));
  EXPECT_EQ(events.back(), (BridgeEvent{BridgeEvent::NeedsApproval{(*answer)->id, "alice", "bob", "Desk Top",
                                                                   true, false, false}}));

  // Stopped stays stopped, whatever the pause, with no second notice.
  f.clock.advance(10'000'000);
  auto later = send(f, "bob", "alice");
  ASSERT_TRUE(later);
  EXPECT_EQ(later->state, SentState{SentState::Waiting{true}});
  EXPECT_EQ(f.broker->state.lock()->notices.size(), 1u);

  // bob is not stopped: after an idle hour and a millisecond its count
  // starts over.
  f.clock.advance(1'000);
  // After the 10,000,000 ms pause, bob's 19 earlier rounds are gone, and this send counts one
  // round for bob.
  ASSERT_TRUE(send(f, "alice", "bob"));
  EXPECT_EQ(f.broker->state.lock()->guard.tracks.at("bob").rounds, 1u);
  // 3,600,001 ms is the idle hour plus 1 ms, so bob's count of 1 is forgotten and the next send
  // leaves it at 0.
  f.clock.advance(3'600'001);
  ASSERT_TRUE(send(f, "alice", "bob"));
  EXPECT_EQ(f.broker->state.lock()->guard.tracks.at("bob").rounds, 0u);
  expect_saved_as_in_memory();
}

TEST_F(BrokerSend, ConcurrentSendsEachTakeTheWholeState) {
  // Four sessions send at once from their own threads: every message is
  // stored once, under its own seq, with a file and an event of its own.
  const std::vector<std::string> senders = {"alice", "carol", "dave", "erin"};
  for (const auto& name : senders) f.add_session(name, Tool::Codex, true);
  constexpr int kEach = 40;
  std::vector<std::thread> threads;
  for (const auto& name : senders) {
    threads.emplace_back([&, name] {
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(send(f, name, "bob"));
    });
  }
  for (auto& t : threads) t.join();

  // 4 senders × 40 sends give 160 messages. 160 distinct seqs whose largest is 160 means seqs 1 to
  // 160 were each taken exactly once, with no gap.
  const std::size_t total = senders.size() * kEach;
  auto state = f.broker->state.lock();
  ASSERT_EQ(state->inbox.size(), total);
  std::set<std::uint64_t> seqs;
  for (const auto& [id, e] : state->inbox) seqs.insert(e.seq);
  EXPECT_EQ(seqs.size(), total);
  EXPECT_EQ(*seqs.rbegin(), total);
  // Every message got its own file.
  EXPECT_EQ(store::load_inbox(state->store).records.size(), total);
  state.unlock();
  EXPECT_EQ(f.take_events().size(), total);
}

// ---------------------------------------------------------------------------
// Accepting into an inbox

class BrokerAccept : public BrokerSend {
 protected:
  // Builds an entry for bob from alice on computer 3, with a fresh id on each call,
  // message_id(0x900000 + counter). It hands the entry to accept_message under the lock at the
  // current clock time.
  std::expected<Accepted, RefusalCode> accept(std::string body = "new", bool over_internet = false) {
    InboxEntry e;
    e.id = BrokerFixture::message_id(0x900000 + ++made_);
    e.session = "bob";
    e.from_session = "alice";
    e.from_serial = BrokerFixture::serial(3);
    e.over_internet = over_internet;
    e.body = std::move(body);
    return accept_message(*f.broker->state.lock(), std::move(e), f.clock.now_ms());
  }
  std::uint64_t made_ = 0;
};

// 499 pending entries for bob, alternating waiting and ready, plus the new one make 500, which is
// taken; the 501st is InboxFull. bob's 50 delivered entries and carol's 600 ready ones do not
// count toward bob's limit.
TEST_F(BrokerAccept, PendingLimitCountsWaitingAndReadyOnly) {
  for (std::uint64_t i = 0; i < 499; ++i) {
    f.put_inbox(i + 1, "bob", i % 2 ? MessageState::Waiting : MessageState::Ready);
  }
  for (std::uint64_t i = 0; i < 50; ++i) f.put_inbox(1000 + i, "bob", MessageState::Delivered);
  for (std::uint64_t i = 0; i < 600; ++i) f.put_inbox(2000 + i, "carol", MessageState::Ready);
  EXPECT_TRUE(accept());
  auto full = accept();
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), RefusalCode::InboxFull);
}

TEST_F(BrokerAccept, BytesOverTheLimitEmptyTheOldestDeliveredBodies) {
  constexpr std::uint64_t kMiB = 1'048'576;
  const std::string mib(kMiB, 'z');
  // 30 MiB in delivered messages, 1 MiB ready.
  for (std::uint64_t i = 0; i < 30; ++i) f.put_inbox(100 - i, "bob", MessageState::Delivered, mib);
  f.put_inbox(200, "bob", MessageState::Ready, mib);
  // 31 MiB held + 1 MiB new = exactly the limit: nothing trimmed.
  ASSERT_TRUE(accept(mib));
  // One byte more: the oldest delivered body (seq 71) goes.
  ASSERT_TRUE(accept("x"));
  {
    auto state = f.broker->state.lock();
    EXPECT_TRUE(state->inbox.at(BrokerFixture::message_id(71)).body.empty());
    EXPECT_EQ(state->inbox.at(BrokerFixture::message_id(71)).state, MessageState::Delivered);
    EXPECT_EQ(state->inbox.at(BrokerFixture::message_id(72)).body.size(), kMiB);
    // The emptied entry's file was written.
    auto on_disk = store::load_inbox(state->store);
    // The records on disk are the two accepted entries and the emptied entry 71.
    EXPECT_EQ(on_disk.records.size(), 3u);
  }
  // A message that cannot fit even with every delivered body emptied is
  // refused, and the bodies emptied stay empty.
  auto full = accept(std::string(31 * kMiB, 'q'));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), RefusalCode::InboxFull);
  auto state = f.broker->state.lock();
  for (std::uint64_t seq = 71; seq <= 100; ++seq) {
    EXPECT_TRUE(state->inbox.at(BrokerFixture::message_id(seq)).body.empty()) << seq;
  }
}

// 2,001 finished entries, every third one Deleted and the rest Delivered, is one more than the
// 2,000 finished entries kept. Accepting a new message drops the oldest, seq 1.
TEST_F(BrokerAccept, KeepsTheNewest2000FinishedEntries) {
  for (std::uint64_t i = 0; i < 2'001; ++i) {
    f.put_inbox(i + 1, "bob", i % 3 ? MessageState::Delivered : MessageState::Deleted, "");
  }
  // The oldest has a file; it goes with the entry.
  const InboxEntry oldest = f.put_inbox(1, "bob", MessageState::Deleted, "");
  ASSERT_TRUE(store::write_inbox_entry(f.broker->state.lock()->store, oldest));
  ASSERT_TRUE(accept());
  auto state = f.broker->state.lock();
  EXPECT_EQ(state->inbox.size(), 2'001u);  // 2,000 finished + the new one
  EXPECT_FALSE(state->inbox.contains(BrokerFixture::message_id(1)));
  EXPECT_TRUE(state->inbox.contains(BrokerFixture::message_id(2)));
  EXPECT_FALSE(std::filesystem::exists(f.folder() / "inbox" / (BrokerFixture::message_id(1) + ".json")));
}

// The messages of a delivery whose reply bob has not read yet stay whole
// under both limits until the delivery is recorded or handed back; a send
// that could make room only from them is refused. The parameter: whether
// the delivery ends read by its client (true) or handed back.
class BrokerAcceptInFlight : public BrokerAccept, public ::testing::WithParamInterface<bool> {
 protected:
  // Returns the messages handed to bob's reader. If the reply is not a delivery, it marks a
  // failure and returns none.
  std::vector<protocol::DeliveredMessage> read_bob() {
    protocol::Reply reply = handle_read_inbox(*f.broker, "bob");
    auto* delivery = std::get_if<protocol::Reply::Delivery>(&reply.value);
    EXPECT_NE(delivery, nullptr);
    return delivery ? delivery->messages : std::vector<protocol::DeliveredMessage>{};
  }
  // Returns a pointer into the inbox map, or null if the entry was dropped.
  const InboxEntry* entry(std::uint64_t seq) {
    auto state = f.broker->state.lock();
    auto it = state->inbox.find(BrokerFixture::message_id(seq));
    return it == state->inbox.end() ? nullptr : &it->second;
  }
  // Lowers the inbox byte limit and the number of finished entries kept, so that a few small
  // entries reach them.
  void limit(std::uint64_t bytes, std::uint64_t finished) {
    auto state = f.broker->state.lock();
    state->limits.inbox_max_bytes = bytes;
    state->limits.inbox_total_max = finished;
  }
  void end_delivery(const std::vector<protocol::DeliveredMessage>& messages) {
    if (GetParam()) {
      record_delivered(*f.broker, "bob", messages);
    } else {
      return_undelivered(*f.broker, "bob", messages);
    }
  }
};

TEST_P(BrokerAcceptInFlight, BodiesAreNotEmptiedBeforeTheReaderHasThem) {
  const bool read = GetParam();
  // Four bodies of 10 bytes fill the 40-byte limit exactly.
  limit(40, 2'000);
  for (std::uint64_t seq = 1; seq <= 4; ++seq) f.put_inbox(seq, "bob", MessageState::Ready, std::string(10, 'a'));
  const auto delivery = read_bob();
  ASSERT_EQ(delivery.size(), 4u);
  // 40 bytes held, all of them in flight: one byte more finds nothing to
  // empty.
  auto full = accept("x");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), RefusalCode::InboxFull);
  for (std::uint64_t seq = 1; seq <= 4; ++seq) EXPECT_EQ(entry(seq)->body.size(), 10u) << seq;

  // Read, the oldest body goes for the next message; handed back, the
  // messages are ready again and nothing can be emptied.
  end_delivery(delivery);
  // If the delivery is recorded, bob's four messages are delivered and body 1 is emptied for the
  // 1-byte message: 40 + 1 - 10 = 31 bytes. If it is handed back, all four are ready again and the
  // message is refused.
  EXPECT_EQ(accept("x").has_value(), read);
  EXPECT_EQ(entry(1)->body.empty(), read);
  EXPECT_EQ(entry(2)->body.size(), 10u);
}

TEST_P(BrokerAcceptInFlight, EntriesAreNotDroppedBeforeTheReaderHasThem) {
  const bool read = GetParam();
  // Only 3 finished entries are kept; the byte limit is never reached here.
  limit(1'000'000, 3);
  // The two oldest are in flight, three newer ones finished long ago.
  f.put_inbox(1, "bob", MessageState::Ready);
  f.put_inbox(2, "bob", MessageState::Ready);
  for (std::uint64_t seq = 10; seq <= 12; ++seq) f.put_inbox(seq, "bob", MessageState::Delivered);
  const auto delivery = read_bob();
  ASSERT_EQ(delivery.size(), 2u);
  // While 1 and 2 are in flight they are not dropped, even though they are the oldest.
  ASSERT_TRUE(accept());
  EXPECT_NE(entry(1), nullptr);
  EXPECT_NE(entry(2), nullptr);

  // Read, they are finished and the oldest over the limit go at the next
  // message; handed back, they are ready and stay.
  end_delivery(delivery);
  // If the delivery is recorded, there are five finished entries for a limit of 3, so the two
  // oldest, 1 and 2, are dropped and 10 to 12 stay.
  ASSERT_TRUE(accept());
  EXPECT_EQ(entry(1) == nullptr, read);
  EXPECT_EQ(entry(2) == nullptr, read);
  EXPECT_NE(entry(10), nullptr);
}

// Runs each in-flight test twice, once with the delivery recorded and once handed back, and names
// each run after its ending.
INSTANTIATE_TEST_SUITE_P(Endings, BrokerAcceptInFlight, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Recorded" : "HandedBack"; });

// A message with the origin flag is accepted, with both fields of Accepted false, and bob gets no
// guard track. An entry for a session that does not exist is NoSuchSession.
TEST_F(BrokerAccept, OriginFlagWaitsWithoutTheGuard) {
  auto accepted = accept("hi", /*over_internet=*/true);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(*accepted, (Accepted{false, false}));
  EXPECT_FALSE(f.broker->state.lock()->guard.tracks.contains("bob"));

  InboxEntry e;
  e.id = BrokerFixture::message_id(999);
  e.session = "nobody";
  auto missing = accept_message(*f.broker->state.lock(), e, 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), RefusalCode::NoSuchSession);
}

// 2,001 delivered entries and a blocked inbox folder. The accept fails, yet the oldest entry is
// already dropped, leaving 2,000; seq 1 is taken, and bob's guard track notes the receipt.
TEST_F(BrokerAccept, FailedWriteKeepsSeqAndEvictions) {
  for (std::uint64_t i = 0; i < 2'001; ++i) f.put_inbox(i + 1, "bob", MessageState::Delivered, "");
  std::filesystem::remove_all(f.folder() / "inbox");
  { std::ofstream(f.folder() / "inbox") << "in the way"; }
  auto failed = accept();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), RefusalCode::Failed);
  auto state = f.broker->state.lock();
  EXPECT_EQ(state->inbox.size(), 2'000u);
  EXPECT_EQ(state->next_seq, 2u);
  EXPECT_EQ(state->guard.tracks.at("bob").last, records::Direction::Received);
}

}  // namespace
}  // namespace bridge::broker
