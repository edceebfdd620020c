// Exchange with other computers: what the link helper reports, messages put
// together from their parts and answered by the acknowledgement table,
// acknowledgements of this broker's messages, session lists, and the queue
// of frames for the send round.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "support/async_runtime.h"
#include "bridge/broker/link.h"
#include "bridge/broker/send.h"
#include "bridge/broker/sessions.h"
#include "bridge/broker/tick.h"
#include "support/broker_entries.h"
#include "bridge/util/ids.h"
#include "bridge/link/wire.h"
#include "support/broker_fixture.h"
#include "support/link_standin.h"

namespace bridge::broker {
namespace {

using link::LinkUp;
using records::DropReason;
using records::MessageState;
using testing_support::BrokerFixture;
using testing_support::events_of;
using testing_support::message_id;
using wire::AckOutcome;
using wire::Wire;

// Every test message comes from session alice with the same tool value and a sent-at time of 1,000
// ms; only the number, body and receiver vary. message_id(n) is the envelope id, and for whole
// envelopes cut by envelope_to_parts it is also the part id that the acknowledgement names.
wire::Envelope envelope(unsigned n, std::string body = "hi there", std::string to = "bob") {
  return wire::Envelope{message_id(n), "alice", records::Tool::Codex, std::move(to), 1'000, std::move(body)};
}

// The part frames of `bytes` under the part id `id`, cut as a sender cuts.
std::vector<std::string> parts_of(std::string_view bytes, const std::string& id) {
  std::vector<std::string> out;
  // Rounds the part count up, so a short last chunk still gets its own part. With a chunk size C,
  // C + 1 bytes give 2 parts and exactly C bytes give 1. Empty bytes give 0 parts and no frames at
  // all.
  const std::size_t of = (bytes.size() + wire::kChunkBytes - 1) / wire::kChunkBytes;
  for (std::size_t n = 0; n < of; ++n) {
    // substr stops at the end of the input, so the last chunk carries only the bytes that are
    // left.
    auto chunk = bytes.substr(n * wire::kChunkBytes, wire::kChunkBytes);
    // The chunk is viewed as unsigned bytes so that ids::to_hex can turn it into the hex text that
    // a part frame carries.
    std::span<const std::uint8_t> raw(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size());
    // Each part names its index n and the total `of`, which is what lets the receiver put the
    // parts together in any arrival order.
    out.push_back(wire::write_wire(Wire{Wire::Part{id, static_cast<std::uint32_t>(n),
                                                   static_cast<std::uint32_t>(of), ids::to_hex(raw)}}));
  }
  return out;
}

// Each test starts with one local session, bob, and one listed computer, serial 1 named laptop.
// Messages from serial 1 therefore have a known sender, and messages for bob have a receiver.
class BrokerLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    f.add_session("bob");
    f.set_computers({BrokerFixture::computer(1, "laptop")});
  }

  // Returns the refusal code that handle_link_up gives the whole event, not the per-message
  // outcome. Outcomes travel back as queued Ack frames, which acks() collects.
  std::optional<RefusalCode> up(LinkUp::Frame frame) { return handle_link_up(*f.broker, LinkUp{std::move(frame)}); }

  // Hands the frames to the broker as coming from computer `from`.
  void arrive_frames(const std::vector<std::string>& frames, unsigned from = 1, bool over_internet = false,
                     bool marked = false) {
    // Every frame must be taken without a refusal code, even one that carries an invalid message;
    // a bad message is answered through an Ack instead. The kind string is the one the broker
    // matches byte for byte, and the two flags set the origin flag and the mark checked in the
    // flagged and marked tests.
    for (const auto& body : frames) {
      EXPECT_EQ(up(LinkUp::Frame{BrokerFixture::serial(from), "mirelot.bridge.1", body, over_internet, marked}),
                std::nullopt);
    }
  }
  // Cuts the envelope into parts the way a sender does and hands the parts over in order.
  void arrive(const wire::Envelope& e, unsigned from = 1, bool over_internet = false, bool marked = false) {
    arrive_frames(wire::envelope_to_parts(e), from, over_internet, marked);
  }

  // The acknowledgements queued since the last call, with their targets.
  std::vector<std::pair<Serial, Wire::Ack>> acks() {
    std::vector<std::pair<Serial, Wire::Ack>> out;
    // take_queued drains the whole queue, so frames of other kinds, such as session lists, are
    // thrown away here too.
    for (auto& q : testing_support::take_queued(f)) {
      // Each ack keeps the serial it is queued for, so tests can check that it goes back to the
      // sender.
      if (auto* a = std::get_if<Wire::Ack>(&q.wire.value)) out.push_back({q.to, *a});
    }
    return out;
  }

  std::optional<records::InboxEntry> stored(unsigned n) {
    // Returns a copy made under the lock. The lock is released when the function returns, so
    // callers can lock the state again afterwards.
    auto state = f.broker->state.lock();
    auto it = state->inbox.find(message_id(n));
    if (it == state->inbox.end()) return std::nullopt;
    return it->second;
  }

  BrokerFixture f;
};

// Each case is one whole message from serial 1 whose parts carry the part id message_id(1). The
// answer must be exactly one Ack to serial 1 naming that id, and an entry is kept only for the
// cases expected to be stored.
TEST_F(BrokerLinkTest, WholeMessageIsAnsweredByTheAckTable) {
  struct Case {
    const char* name;
    std::vector<std::string> frames;  // the parts as they arrive
    AckOutcome outcome;
    bool stored;
  };
  // Starts from the valid envelope(1) and changes one field. Each case therefore differs from the
  // accepted one in a single way and keeps the part id message_id(1).
  auto with = [](auto change) {
    auto e = envelope(1);
    change(e);
    return wire::envelope_to_parts(e);
  };
  // The body limit is 262,144 bytes, measured after CR LF becomes LF. 262,143 x's plus CR LF is
  // 262,145 bytes as sent but 262,144 after cleaning, so it is accepted, while 262,145 plain bytes
  // are TooLong. An envelope id that differs from the part id is Invalid, and the Ack still names
  // the part id.
  const std::vector<Case> cases = {
      {"a message for a session here", with([](auto&) {}), AckOutcome::Accepted, true},
      {"joined bytes that are no envelope", parts_of("not an envelope", message_id(1)), AckOutcome::Invalid, false},
      {"envelope id other than the part id", parts_of(wire::write_envelope(envelope(2)), message_id(1)),
       AckOutcome::Invalid, false},
      {"sender name with a slash", with([](auto& e) { e.from_session = "al/ice"; }), AckOutcome::Invalid, false},
      {"receiver name of 65 characters", with([](auto& e) { e.to_session = std::string(65, 'b'); }),
       AckOutcome::Invalid, false},
      {"body of blanks and line ends", with([](auto& e) { e.body = " \r\n\t\n "; }), AckOutcome::Invalid, false},
      {"body of exactly 262,144 bytes", with([](auto& e) { e.body = std::string(262'144, 'x'); }),
       AckOutcome::Accepted, true},
      {"body measured after CR LF became LF",
       with([](auto& e) { e.body = std::string(262'143, 'x') + "\r\n"; }), AckOutcome::Accepted, true},
      {"body of 262,145 bytes", with([](auto& e) { e.body = std::string(262'145, 'x'); }), AckOutcome::TooLong,
       false},
      {"no such session here", with([](auto& e) { e.to_session = "nobody"; }), AckOutcome::NoSuchSession, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Clearing the inbox makes each case a first arrival. Otherwise message 1, stored by an
      // earlier case, would still be there and the stored check could not tell the cases apart.
      auto state = f.broker->state.lock();
      state->inbox.clear();
    }
    arrive_frames(c.frames);
    auto got = acks();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first, BrokerFixture::serial(1));
    EXPECT_EQ(got[0].second, (Wire::Ack{message_id(1), c.outcome}));
    EXPECT_EQ(stored(1).has_value(), c.stored);
  }
}

// Traces one stored entry field by field. The sender name comes from the envelope, while the
// computer name and serial come from the link helper's list for serial 1. here is false because
// the message came over the link, and the received time is the fixture clock at arrival, not the
// envelope's 1,000 ms.
TEST_F(BrokerLinkTest, StoredMessageCarriesTheSenderAndIsReadyForAnAutomaticSession) {
  arrive(envelope(1, "line\r\nnext"));
  auto e = stored(1);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->session, "bob");
  EXPECT_EQ(e->from_session, "alice");
  EXPECT_EQ(e->from_tool, records::Tool::Codex);
  EXPECT_EQ(e->from_computer, "laptop");
  EXPECT_EQ(e->from_serial, BrokerFixture::serial(1));
  EXPECT_FALSE(e->here);
  EXPECT_EQ(e->sent_at_ms, 1'000u);
  EXPECT_EQ(e->received_at_ms, f.clock.now_ms());
  EXPECT_EQ(e->body, "line\nnext");
  EXPECT_EQ(e->state, MessageState::Ready);
  EXPECT_FALSE(e->over_internet || e->paired_through_controller || e->paired_over_internet);
  // The entry is written to its own file in the inbox folder, named after the id.
  EXPECT_TRUE(std::filesystem::exists(f.folder() / "inbox" / (message_id(1) + ".json")));
}

// A 60,000-byte body needs 3 parts. Parts 2 and 0 alone leave the message incomplete, so no ack is
// queued until part 1 completes it.
TEST_F(BrokerLinkTest, PartsOutOfOrderAndTwiceAreAnsweredOnlyWhenWhole) {
  auto parts = wire::envelope_to_parts(envelope(1, std::string(60'000, 'x')));
  ASSERT_EQ(parts.size(), 3u);
  arrive_frames({parts[2], parts[0]});
  EXPECT_TRUE(acks().empty());
  arrive_frames({parts[1]});
  EXPECT_EQ(acks().size(), 1u);
  ASSERT_TRUE(stored(1).has_value());
  EXPECT_EQ(stored(1)->body, std::string(60'000, 'x'));

  // The whole message again, as when the acknowledgement was lost: stored
  // once, answered again.
  arrive_frames(parts);
  auto again = acks();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].second.outcome, AckOutcome::Accepted);
  auto state = f.broker->state.lock();
  // A single inbox entry shows that the repeat was answered without storing a second copy.
  EXPECT_EQ(state->inbox.size(), 1u);
}

// Replacing the inbox folder with a plain file makes writing the entry fail. Without an ack the
// sender keeps the message and sends it again, so the broker must not answer before the write has
// succeeded.
TEST_F(BrokerLinkTest, MessageThatCannotBeWrittenGetsNoAcknowledgement) {
  std::filesystem::remove_all(f.folder() / "inbox");
  { std::ofstream(f.folder() / "inbox") << "in the way"; }
  arrive(envelope(1));
  EXPECT_TRUE(acks().empty());
  // The sender sends it again later; then it is taken.
  std::filesystem::remove(f.folder() / "inbox");
  std::filesystem::create_directory(f.folder() / "inbox");
  arrive(envelope(1));
  EXPECT_EQ(acks().size(), 1u);
  EXPECT_TRUE(stored(1).has_value());
}

// Thirty-two waiting entries from serial 1, ids 100 to 131, all flagged over_internet, fill the
// cap exactly. A 33rd flagged message is answered InboxFull and not stored.
TEST_F(BrokerLinkTest, FlaggedMessagesFromOneComputerAreCappedAt32Waiting) {
  for (unsigned n = 100; n < 132; ++n) {
    auto e = testing_support::inbox_entry(n, "bob", n, MessageState::Waiting, f.clock.now_ms());
    e.from_serial = BrokerFixture::serial(1);
    e.here = false;
    e.over_internet = true;
    testing_support::put_inbox(f, e);
  }
  arrive(envelope(1), 1, /*over_internet=*/true);
  auto refused = acks();
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].second.outcome, AckOutcome::InboxFull);

  arrive(envelope(2));  // no origin flag: not counted against the cap
  auto taken = acks();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].second.outcome, AckOutcome::Accepted);
}

// Each of the two marked messages waits for the person. Only one PairedThroughController notice
// for laptop is left while it is unread.
TEST_F(BrokerLinkTest, MarkedMessageWaitsAndLeavesOneUnreadNotice) {
  arrive(envelope(1), 1, false, /*marked=*/true);
  arrive(envelope(2), 1, false, /*marked=*/true);
  for (unsigned n : {1u, 2u}) {
    auto e = stored(n);
    ASSERT_TRUE(e.has_value());
    EXPECT_TRUE(e->paired_through_controller);
    EXPECT_EQ(e->state, MessageState::Waiting);
  }
  auto state = f.broker->state.lock();
  ASSERT_EQ(state->notices.size(), 1u);
  EXPECT_EQ(state->notices[0].what,
            records::NoticeKind(records::NoticeKind::PairedThroughController{"laptop", BrokerFixture::serial(1)}));
}

// Serial 9 is not in the helper's list. The entry is still stored, with the computer name unknown,
// and counts as marked.
TEST_F(BrokerLinkTest, UnlistedSenderCountsAsPairedThroughTheController) {
  arrive(envelope(1), 9);
  auto e = stored(1);
  ASSERT_TRUE(e.has_value());
  EXPECT_TRUE(e->paired_through_controller);
  EXPECT_EQ(e->from_computer, "unknown");
}

// Each test starts with one outgoing message, message_id(1), for computer 1 in the outbox. The
// setup's events are taken, so each test sees only the events the ack causes.
class BrokerAckTest : public BrokerLinkTest {
 protected:
  void SetUp() override {
    BrokerLinkTest::SetUp();
    testing_support::put_outgoing(f, testing_support::outgoing(1, 1, 1, f.clock.now_ms()));
    f.take_events();
  }
  // Sends a single Ack frame for message_id(1) as if computer `from` had answered.
  void ack(unsigned from, AckOutcome outcome) {
    arrive_frames({wire::write_wire(Wire{Wire::Ack{message_id(1), outcome}})}, from);
  }
  bool in_outbox() {
    auto state = f.broker->state.lock();
    return state->outbox.contains(message_id(1));
  }
  // The outbox file that must be removed together with the entry.
  std::filesystem::path file() { return f.folder() / "outbox" / (message_id(1) + ".json"); }
};

// Only an Accepted from computer 1 removes the entry and its file and raises Arrived for bob. An
// accepted message leaves no notice.
TEST_F(BrokerAckTest, AcceptedFromTheTargetRemovesTheMessage) {
  ack(2, AckOutcome::Accepted);  // another computer cannot answer for it
  EXPECT_TRUE(in_outbox());
  EXPECT_TRUE(f.take_events().empty());

  ack(1, AckOutcome::Accepted);
  EXPECT_FALSE(in_outbox());
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_EQ(f.take_events(), (events_of(BridgeEvent::Arrived{message_id(1), "bob"})));
  auto state = f.broker->state.lock();
  EXPECT_TRUE(state->notices.empty());
}

TEST_F(BrokerAckTest, RefusingOutcomeDropsWithTheReasonOfTheSameName) {
  // Each refusing outcome maps to the DropReason of the same name.
  const std::pair<AckOutcome, DropReason> cases[] = {
      {AckOutcome::NoSuchSession, DropReason::NoSuchSession},
      {AckOutcome::InboxFull, DropReason::InboxFull},
      {AckOutcome::TooLong, DropReason::TooLong},
      {AckOutcome::Invalid, DropReason::Invalid},
  };
  for (auto [outcome, reason] : cases) {
    SCOPED_TRACE(static_cast<int>(outcome));
    // An earlier case removed the message, so it is put back. Notices and events are cleared so
    // that each case is judged on its own.
    if (!in_outbox()) testing_support::put_outgoing(f, testing_support::outgoing(1, 1, 1, f.clock.now_ms()));
    {
      auto state = f.broker->state.lock();
      state->notices.clear();
    }
    f.take_events();
    ack(1, outcome);
    EXPECT_FALSE(in_outbox());
    EXPECT_FALSE(std::filesystem::exists(file()));
    EXPECT_EQ(f.take_events(), (events_of(BridgeEvent::Dropped{message_id(1), "alice", "bob", reason})));
    auto state = f.broker->state.lock();
    ASSERT_EQ(state->notices.size(), 1u);
    // The notice goes to the sender alice, carries the clock time, and names the message, the
    // receiver and the reason; its last field is false.
    EXPECT_EQ(state->notices[0],
              (records::Notice{f.clock.now_ms(), "alice", message_id(1), records::NoticeKind::Dropped{"bob", reason},
                               false}));
  }
}

// The list starts with one invalid name followed by 200 valid ones. The invalid name is skipped
// and not counted, so the 128 kept run from s1000 to s1127 and the rest are dropped.
TEST_F(BrokerLinkTest, SessionListKeepsTheFirst128ValidNamesAndIgnoresAnEqualOne) {
  std::vector<records::WireSession> list{{"bad/name", records::Tool::Claude, true, false}};
  for (int i = 0; i < 200; ++i) list.push_back({"s" + std::to_string(1000 + i), records::Tool::Cursor, true, false});
  const auto frame = wire::write_wire(Wire{Wire::Sessions{list}});
  arrive_frames({frame}, 3);  // a sender the link helper does not list is heard too
  {
    auto state = f.broker->state.lock();
    const auto& kept = state->computers.at(BrokerFixture::serial(3));
    ASSERT_EQ(kept.size(), 128u);
    EXPECT_EQ(kept.front().name, "s1000");
    EXPECT_EQ(kept.back().name, "s1127");
  }
  EXPECT_EQ(f.take_events(), events_of(BridgeEvent::SessionsChanged{}));
  // state.json is removed first. The second, equal list must neither raise SessionsChanged nor
  // write the state again, and the file staying absent proves the second part.
  std::filesystem::remove(f.folder() / "state.json");
  arrive_frames({frame}, 3);
  EXPECT_TRUE(f.take_events().empty());
  EXPECT_FALSE(std::filesystem::exists(f.folder() / "state.json"));
}

// Messages 3, 1 and 2 go to computer 1 and message 4 goes to computer 2. Unpairing computer 1
// drops its three messages in id order, not insertion order, then reports ComputerUnpaired and
// SessionsChanged. One notice is left per dropped message, and only message 4 remains in the
// outbox.
TEST_F(BrokerLinkTest, UnpairedDropsItsMessagesInIdOrderAndForgetsTheComputer) {
  for (unsigned n : {3u, 1u, 2u}) testing_support::put_outgoing(f, testing_support::outgoing(n, 1, n, 0));
  testing_support::put_outgoing(f, testing_support::outgoing(4, 2, 4, 0));
  // announce gives computer 1 a session list, so forgetting the computer changes the sessions
  // seen.
  f.announce(1, {"bob"});
  f.take_events();

  EXPECT_EQ(handle_link_up(*f.broker, LinkUp{LinkUp::Unpaired{BrokerFixture::serial(1)}}), std::nullopt);
  std::vector<BridgeEvent> expected;
  for (unsigned n : {1u, 2u, 3u}) {
    expected.push_back(BridgeEvent{BridgeEvent::Dropped{message_id(n), "alice", "bob", DropReason::Unpaired}});
  }
  expected.push_back(BridgeEvent{BridgeEvent::ComputerUnpaired{BrokerFixture::serial(1)}});
  expected.push_back(BridgeEvent{BridgeEvent::SessionsChanged{}});
  EXPECT_EQ(f.take_events(), expected);
  auto state = f.broker->state.lock();
  EXPECT_EQ(state->notices.size(), 3u);
  EXPECT_EQ(state->outbox.size(), 1u);
  EXPECT_TRUE(state->outbox.contains(message_id(4)));
  EXPECT_FALSE(state->computers.contains(BrokerFixture::serial(1)));
}

// Connected and Disconnected both clear last_sent_ms, but only for messages to that computer, so
// the next send round treats them as due. Message 2, for computer 2, keeps its time.
TEST_F(BrokerLinkTest, ConnectedAndDisconnectedMakeMessagesDueAgain) {
  testing_support::put_outgoing(f, testing_support::outgoing(1, 1, 1, 0));
  testing_support::put_outgoing(f, testing_support::outgoing(2, 2, 2, 0));
  auto mark_sent = [&] {
    auto state = f.broker->state.lock();
    for (auto& [id, e] : state->outbox) e.last_sent_ms = f.clock.now_ms();
  };
  auto last_sent = [&](unsigned n) {
    auto state = f.broker->state.lock();
    return state->outbox.at(message_id(n)).last_sent_ms;
  };

  // Marking every message as sent first makes the cleared value visible.
  mark_sent();
  f.take_events();
  EXPECT_EQ(handle_link_up(*f.broker, LinkUp{LinkUp::Connected{BrokerFixture::serial(1)}}), std::nullopt);
  EXPECT_EQ(last_sent(1), std::nullopt);
  EXPECT_TRUE(last_sent(2).has_value());
  // The session list goes to the computer at once.
  auto queued = testing_support::take_queued(f);
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].to, BrokerFixture::serial(1));
  auto* list = std::get_if<Wire::Sessions>(&queued[0].wire.value);
  ASSERT_NE(list, nullptr);
  // The list holds the local session bob with its tool and two false flags.
  EXPECT_EQ(list->list, (std::vector<records::WireSession>{{"bob", records::Tool::Claude, false, false}}));
  EXPECT_EQ(f.take_events(), events_of(BridgeEvent::SessionsChanged{}));

  // Marked again so that the clearing by Disconnected is seen on its own. A disconnect queues no
  // frame.
  mark_sent();
  EXPECT_EQ(handle_link_up(*f.broker, LinkUp{LinkUp::Disconnected{BrokerFixture::serial(1)}}), std::nullopt);
  EXPECT_EQ(last_sent(1), std::nullopt);
  EXPECT_TRUE(testing_support::take_queued(f).empty());
  EXPECT_EQ(f.take_events(), events_of(BridgeEvent::SessionsChanged{}));
}

// The Computers event replaces the helper's list and its own serial, and also writes the own
// serial into the broker state. A tab in a computer name is shown as an underscore.
TEST_F(BrokerLinkTest, ComputersReplaceTheListAndTheOwnSerial) {
  const Serial own = BrokerFixture::serial(7);
  EXPECT_EQ(handle_link_up(*f.broker,
                           LinkUp{LinkUp::Computers{own, {BrokerFixture::computer(2, "tab\tlet", false, true)},
                                                    BrokerFixture::serial(2)}}),
            std::nullopt);
  EXPECT_EQ(f.link->own_serial(), own);
  EXPECT_EQ(f.link->find_computer(BrokerFixture::serial(2))->name, "tab_let");
  auto state = f.broker->state.lock();
  EXPECT_EQ(state->own_serial, own);
}

// Frame kinds that differ in version, by a trailing blank or by letter case, and the empty kind,
// are all ignored without a refusal or an event. The consent kind is passed on unparsed as a
// BetweenBrokers event carrying the sender, the text and a flag.
TEST_F(BrokerLinkTest, FrameKindsAreMatchedByteForByte) {
  f.take_events();
  const auto frame = wire::write_wire(Wire{Wire::Sessions{{{"carol", records::Tool::Claude, true, false}}}});
  for (const char* kind : {"mirelot.bridge.2", "mirelot.bridge.1 ", "Mirelot.bridge.1", ""}) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(up(LinkUp::Frame{BrokerFixture::serial(1), kind, frame, false, false}), std::nullopt);
  }
  EXPECT_TRUE(f.take_events().empty());

  EXPECT_EQ(up(LinkUp::Frame{BrokerFixture::serial(1), "mirelot.broker-consent.1", "{\"what\":\"withdraw\"}", true,
                             true}),
            std::nullopt);
  EXPECT_EQ(f.take_events(),
            (events_of(BridgeEvent::BetweenBrokers{BrokerFixture::serial(1), "{\"what\":\"withdraw\"}", true})));
}

// A valid reading, the empty list, is kept with its time. A reading that is not a list, 5,000 ms
// later, is refused with BadRequest, and the earlier reading and its time stay.
TEST_F(BrokerLinkTest, UsageReadingIsKeptAndABadOneRefused) {
  EXPECT_EQ(handle_link_up(*f.broker, LinkUp{LinkUp::Usage{"[]"}}), std::nullopt);
  const auto first = f.clock.now_ms();
  f.clock.advance(5'000);
  EXPECT_EQ(handle_link_up(*f.broker, LinkUp{LinkUp::Usage{"{\"not\":\"a list\"}"}}), RefusalCode::BadRequest);
  EXPECT_EQ(handle_usage(*f.broker), (protocol::Reply::Usage{{}, first}));
}

// With no link handle in the settings, every link event is NotAllowed and changes nothing: there
// is no event and the broker is not woken.
TEST(BrokerLinkUp, WithoutALinkHandleIsNotAllowed) {
  BrokerFixture f(false);
  f.settings.link.reset();
  f.open();
  EXPECT_EQ(handle_link_up(*f.broker, LinkUp{LinkUp::Connected{BrokerFixture::serial(1)}}), RefusalCode::NotAllowed);
  EXPECT_TRUE(f.take_events().empty());
  EXPECT_FALSE(f.broker->wake.try_take());
}

// Queuing 4,097 frames keeps the newest 4,096. The ack for message 0 is dropped from the front, so
// the oldest frame left is the one for message 1.
TEST_F(BrokerLinkTest, FrameQueueKeepsTheNewest4096) {
  auto state = f.broker->state.lock();
  for (unsigned n = 0; n < 4'097; ++n) {
    send_wire(*state, BrokerFixture::serial(1), Wire{Wire::Ack{message_id(n), AckOutcome::Accepted}});
  }
  ASSERT_EQ(state->outgoing_frames.size(), 4'096u);
  EXPECT_EQ(state->outgoing_frames.front().text,
            wire::write_wire(Wire{Wire::Ack{message_id(1), AckOutcome::Accepted}}));
}

// Two computers, each with its broker on its own folder and its own tick,
// wired by a stand-in for the link helper.
class BrokerTwoComputersTest : public ::testing::Test {
 protected:
  // Each broker gets a link handle for its own serial and a tick period of 20 ms, and is opened
  // only after both are set.
  static void prepare(BrokerFixture& f, unsigned n) {
    f.link = std::make_shared<link::LinkHandle>(BrokerFixture::serial(n));
    f.settings.link = *f.link;
    f.settings.limits.tick_period = Duration::of_ms(20);
    f.open();
  }

  void SetUp() override {
    prepare(desk, 1);
    prepare(laptop, 2);
    desk.add_session("alice", records::Tool::Codex);
    laptop.add_session("bob", records::Tool::Claude);
    // The link object carries frames between the two brokers: desk as serial 1 and laptop as
    // serial 2, each under its name.
    link.emplace(runtime.executor(), testing_support::LinkStandIn::Side{desk.broker, BrokerFixture::serial(1), "desk"},
                 testing_support::LinkStandIn::Side{laptop.broker, BrokerFixture::serial(2), "laptop"});
    link->start();
    // Each broker's tick runs as a tracked task, so TearDown can abort and join it.
    spawn_tracked(*desk.broker, runtime.executor(), tick_task(desk.broker));
    spawn_tracked(*laptop.broker, runtime.executor(), tick_task(laptop.broker));
    // Each first tick announces the sessions to the other computer.
    ASSERT_TRUE(async::testing::eventually([&] {
      return desk.broker->state.lock()->computers.contains(BrokerFixture::serial(2));
    }));
  }

  void TearDown() override {
    for (auto* f : {&desk, &laptop}) {
      // Both brokers' tasks are aborted and joined first; the link is stopped last.
      f->broker->tasks.abort_all();
      EXPECT_TRUE(runtime.run(f->broker->tasks.join()));
    }
    if (link) {
      EXPECT_TRUE(runtime.run(link->stop()));
    }
  }

  // Sends from alice on the desk to bob without naming a computer, so bob is found through the
  // laptop's announced list. When the send is refused it marks the test failed and returns an
  // empty id.
  std::string send(std::string text) {
    auto sent = handle_send(*desk.broker, "alice", "bob", std::nullopt, text);
    EXPECT_TRUE(sent.has_value());
    return sent ? sent->id : "";
  }
  bool arrived_at_laptop(const std::string& id) { return laptop.broker->state.lock()->inbox.contains(id); }
  bool left_desk(const std::string& id) { return !desk.broker->state.lock()->outbox.contains(id); }
  // Counts the events equal to e, so a test can check that an event came exactly once.
  std::size_t events_like(std::vector<BridgeEvent> events, const BridgeEvent& e) {
    return std::count(events.begin(), events.end(), e);
  }

  BrokerFixture desk{false};
  BrokerFixture laptop{false};
  async::testing::Runtime runtime;
  std::optional<testing_support::LinkStandIn> link;
};

// The message leaves the desk's outbox only when the laptop's Accepted ack comes back. By then the
// laptop holds it, ready for bob, with the desk's serial and name as its origin.
TEST_F(BrokerTwoComputersTest, MessageReachesTheOtherInboxAndTheSenderSeesItArrive) {
  const std::string id = send("hello from the desk");
  ASSERT_TRUE(async::testing::eventually([&] { return left_desk(id); }));
  auto entry = laptop.broker->state.lock()->inbox.at(id);
  EXPECT_EQ(entry.session, "bob");
  EXPECT_EQ(entry.from_session, "alice");
  EXPECT_EQ(entry.from_computer, "desk");
  EXPECT_EQ(entry.from_serial, BrokerFixture::serial(1));
  EXPECT_EQ(entry.body, "hello from the desk");
  EXPECT_EQ(entry.state, records::MessageState::Ready);
  EXPECT_EQ(events_like(desk.take_events(), BridgeEvent{BridgeEvent::Arrived{id, "bob"}}), 1u);
  EXPECT_FALSE(std::filesystem::exists(desk.folder() / "outbox" / (id + ".json")));
}

TEST_F(BrokerTwoComputersTest, LostAcknowledgementMeansSentAgainAfterTheLinkReturnsAndStoredOnce) {
  // Frames from the laptop are lost, so the message arrives but its ack never reaches the desk.
  link->lose(/*from_a=*/false, true);  // the laptop's answers are lost on the way
  const std::string id = send("are you there?");
  ASSERT_TRUE(async::testing::eventually([&] { return arrived_at_laptop(id) && link->lost() > 0; }));
  EXPECT_FALSE(left_desk(id));

  // The link is cut and then restored with nothing lost. This makes the message due again, so it
  // is sent a second time and this ack comes through.
  link->cut();
  link->lose(false, false);
  link->restore();
  ASSERT_TRUE(async::testing::eventually([&] { return left_desk(id); }));
  // The repeat is stored once: one Arrived on the desk, one Ready on the laptop and one inbox
  // file.
  EXPECT_EQ(events_like(desk.take_events(), BridgeEvent{BridgeEvent::Arrived{id, "bob"}}), 1u);
  EXPECT_EQ(events_like(laptop.take_events(), BridgeEvent{BridgeEvent::Ready{id, "bob"}}), 1u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(laptop.folder() / "inbox"),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(BrokerTwoComputersTest, LongestBodyTravelsInManyPartsAndArrivesWhole) {
  std::string body(262'144, 'x');
  // Placing a letter every 1,000 bytes makes any part that is lost or joined in the wrong order
  // show up as a body mismatch.
  for (std::size_t i = 0; i < body.size(); i += 1'000) body[i] = static_cast<char>('a' + i / 1'000 % 26);
  const auto before = link->carried();
  const std::string id = send(body);
  ASSERT_TRUE(async::testing::eventually([&] { return left_desk(id); }));
  EXPECT_EQ(laptop.broker->state.lock()->inbox.at(id).body, body);
  EXPECT_GE(link->carried() - before, 10u);  // parts of 28,000 bytes, and the acknowledgement
}

}  // namespace
}  // namespace bridge::broker
