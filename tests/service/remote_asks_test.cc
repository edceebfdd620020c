/*
 * Drives sync_with_other_computers and withdraw_asks for one person whose link lists other
 * computers, then reads back the consent messages posted. The fixture feeds the link a computer
 * list with an optional computer in control, serves a fixed inbox while counting reads, and opens
 * sealed asks with computer 1's key pair `peer`. The tests cover which computers get introduced
 * and when that repeats or lapses, what is asked of a paired computer in control and only once,
 * and where a withdrawal goes.
 */
#include "service/remote_asks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/link/pairing_crypto.h"
#include "service/introductions.h"
#include "support/consent_traffic.h"
#include "support/person_fixture.h"

namespace host {
namespace {

namespace pairing = bridge::pairing;
using bridge::link::LinkComputer;
using bridge::link::LinkDown;
using bridge::records::InboxEntry;
using bridge::records::MessageState;
using Message = pairing::BetweenBrokers;
using testing_support::PersonFixture;

class RemoteAsks : public ::testing::Test {
 protected:
  static std::string serial(unsigned n) { return PersonFixture::serial(n).text(); }
  static std::string grouped(unsigned n) { return pairing::show_grouped(serial(n)); }

  // Serial 0 is always this computer's own; the rows are the other computers, and in_control, when
  // given, names which of them is in control.
  void list(std::vector<LinkComputer> rows, std::optional<unsigned> in_control = std::nullopt) {
    std::optional<bridge::Serial> control;
    if (in_control) control = PersonFixture::serial(*in_control);
    f.link->update(PersonFixture::serial(0), std::move(rows), control);
  }

  // The inbox callback counts its calls, so a test can tell whether the sync consulted the inbox
  // at all; it returns whatever `inbox` holds at that moment.
  void sync() {
    auto a = f.approvals();
    sync_with_other_computers(*f.person, *a, [this] {
      ++inbox_reads;
      return inbox;
    });
  }

  // The consent messages posted since the last call, with where they went.
  std::vector<std::pair<std::string, Message>> sent() { return testing_support::consent_sent(link); }

  // The computers introduced to since the last call, in order.
  std::vector<std::string> introduced_to() {
    std::vector<std::string> out;
    for (auto& [to, m] : sent()) {
      // Anything sent here must be an Introduce that opens contact, not one that answers; any
      // other message fails the test and is left out of the list.
      EXPECT_TRUE(std::holds_alternative<Message::Introduce>(m.value));
      if (const auto* i = std::get_if<Message::Introduce>(&m.value)) {
        EXPECT_FALSE(i->answering);
        out.push_back(to);
      }
    }
    return out;
  }

  static InboxEntry entry(std::string id, MessageState state) {
    InboxEntry e;
    e.id = std::move(id);
    e.session = "bob";
    e.from_session = "alice";
    e.from_tool = bridge::records::Tool::Cursor;
    e.from_computer = "Desk Top";
    e.state = state;
    e.body = "body of " + e.id;
    return e;
  }

  // Opens an ask as computer 1 would.
  std::optional<pairing::SealedQuestion> open(const Message::Ask& ask) {
    // Opening uses computer 1's keys, the person's public keys and three joined lines: serial 0,
    // then the ask's asking and id. If opening or reading the question fails, the result is
    // nullopt.
    auto plain = pairing::open(peer, pairing::public_keys(*f.person->approval_keys),
                               join_three_lines(serial(0), ask.asking, ask.id), ask.seal_nonce, ask.sealed);
    if (!plain) return std::nullopt;
    auto q = pairing::read_sealed_question(*plain);
    if (!q) return std::nullopt;
    return std::move(*q);
  }

  PersonFixture f;
  bridge::async::QueueReceiver<LinkDown> link = f.attach_link();
  // A fresh key pair held as computer 1's; trusting its public half under grouped(1) or grouped(2)
  // makes that computer paired.
  pairing::ApprovalKeys peer = *pairing::new_approval_keys();
  std::vector<InboxEntry> inbox;
  int inbox_reads = 0;
};

TEST_F(RemoteAsks, EachEligibleComputerIsIntroducedOncePerStay) {
  list({PersonFixture::computer(5, "E"), PersonFixture::computer(1, "A"), PersonFixture::computer(2, "off", false),
        PersonFixture::computer(3, "marked", true, true), PersonFixture::computer(4, "far", true, false, true)});
  sync();
  // Only computers 1 and 5 qualify, and 1 comes first although 5 is listed first; the three rows
  // with extra flags get no introduction.
  EXPECT_EQ(introduced_to(), (std::vector<std::string>{serial(1), serial(5)}));
  EXPECT_EQ(inbox_reads, 0);  // no computer in control: introductions only

  // The attempts end (as a pairing with known keys does); a steady link
  // introduces no more.
  f.approvals()->introductions.clear();
  sync();
  EXPECT_TRUE(introduced_to().empty());

  // Computer 1 leaves and comes back: introduced again.
  list({PersonFixture::computer(5, "E"), PersonFixture::computer(1, "A", false)});
  sync();
  // Listed with its flag false, computer 1 leaves `introduced`, and that is what lets it be
  // introduced again once it is listed normally.
  EXPECT_FALSE(f.approvals()->introduced.contains(serial(1)));
  list({PersonFixture::computer(5, "E"), PersonFixture::computer(1, "A")});
  sync();
  EXPECT_EQ(introduced_to(), (std::vector<std::string>{serial(1)}));
}

TEST_F(RemoteAsks, StalledAttemptsAreForgottenAfter120Seconds) {
  list({PersonFixture::computer(1, "A"), PersonFixture::computer(2, "B")});
  sync();
  ASSERT_EQ(introduced_to().size(), 2u);
  list({PersonFixture::computer(1, "A")});  // computer 2's attempt stays until it stalls

  // An attempt sent at t is kept at t + 120000 ms and dropped at t + 120001, so the limit is
  // strictly more than 120 seconds.
  f.steady.advance(120'000);
  sync();
  EXPECT_TRUE(introduced_to().empty());
  EXPECT_EQ(f.approvals()->introductions.size(), 2u);

  f.steady.advance(1);
  sync();
  // Computer 1 is still eligible: a new attempt at once. Computer 2's is gone.
  EXPECT_EQ(introduced_to(), (std::vector<std::string>{serial(1)}));
  auto a = f.approvals();
  ASSERT_EQ(a->introductions.size(), 1u);
  EXPECT_EQ(a->introductions.at(serial(1)).sent_at_ms, f.steady.now_ms());
}

TEST_F(RemoteAsks, NoIntroductionWhilePairingWaitsIsRefusedOrUnderWay) {
  {
    auto a = f.approvals();
    // Each computer is blocked by a different record: a waiting pairing under its grouped serial,
    // a declined trust under "trust:" plus the grouped serial, and an attempt already under way.
    a->pairings[grouped(1)] = PairingCandidate{serial(1), "s", "s", "1234 5678"};
    a->declined.insert("trust:" + grouped(2));
    a->introductions[serial(3)] = Introduction{{}, std::nullopt, f.steady.now_ms()};
  }
  list({PersonFixture::computer(1, "A"), PersonFixture::computer(2, "B"), PersonFixture::computer(3, "C")});
  sync();
  EXPECT_TRUE(introduced_to().empty());
  EXPECT_EQ(f.approvals()->introduced, (std::set<std::string>{serial(1), serial(2), serial(3)}));
}

TEST_F(RemoteAsks, WhatWaitsHereIsAskedOfThePairedComputerInControlOnce) {
  list({PersonFixture::computer(1, "A"), PersonFixture::computer(2, "B")}, 1);
  {
    auto a = f.approvals();
    a->questions.push_back(auto_question("bob"));
    QueuedQuestion only_here = resume_question("carol");
    only_here.may_answer_elsewhere = false;
    a->questions.push_back(only_here);
    a->declined.insert("m2");
    a->asks_sent["0123456789abcdef0123456789abcdef"] = SentAsk{"m4", serial(2)};
  }
  // Besides bob's question (carol's may not be answered elsewhere), only m1 is asked: m2 is
  // declined, m3 and m5 are not waiting, and m4 already has an ask out to computer 2.
  inbox = {entry("m1", MessageState::Waiting), entry("m2", MessageState::Waiting), entry("m3", MessageState::Ready),
           entry("m4", MessageState::Waiting), entry("m5", MessageState::Delivered)};
  sync();  // computer 1 is not paired: introductions, no ask
  for (const auto& [to, m] : sent()) EXPECT_TRUE(std::holds_alternative<Message::Introduce>(m.value));
  EXPECT_EQ(inbox_reads, 0);

  // Once computer 1's public keys are trusted, the computer in control is paired; the next sync
  // reads the inbox and sends the question's ask before the message's.
  f.approvals()->trusted_brokers[grouped(1)] = pairing::public_keys(peer);
  sync();
  auto out = sent();
  ASSERT_EQ(out.size(), 2u);
  const auto* question_ask = std::get_if<Message::Ask>(&out[0].second.value);
  const auto* message_ask = std::get_if<Message::Ask>(&out[1].second.value);
  ASSERT_TRUE(question_ask && message_ask);
  EXPECT_EQ(out[0].first, serial(1));
  EXPECT_EQ(question_ask->id, "lasting:auto:bob");
  EXPECT_EQ(open(*question_ask),
            (pairing::SealedQuestion{"", "", bridge::records::Tool::Claude, "", auto_question("bob").question.text,
                                     auto_question("bob").question.headline}));
  EXPECT_EQ(message_ask->id, "m1");
  EXPECT_EQ(open(*message_ask), (pairing::SealedQuestion{"bob", "alice", bridge::records::Tool::Cursor, "Desk Top",
                                                         "body of m1", std::nullopt}));
  {
    auto a = f.approvals();
    // Each ask is recorded under its fresh `asking` id, together with what it asked about and the
    // computer it went to.
    EXPECT_EQ(a->asks_sent.at(question_ask->asking), (SentAsk{"lasting:auto:bob", serial(1)}));
    EXPECT_EQ(a->asks_sent.at(message_ask->asking), (SentAsk{"m1", serial(1)}));
  }

  // Asked already: not again, also when another paired computer takes control.
  sync();
  f.approvals()->trusted_brokers[grouped(2)] = pairing::public_keys(peer);
  // Control moving to a second trusted computer still sends nothing, because asks already recorded
  // are not repeated elsewhere.
  list({PersonFixture::computer(1, "A"), PersonFixture::computer(2, "B")}, 2);
  sync();
  EXPECT_TRUE(sent().empty());
}

TEST_F(RemoteAsks, WithdrawGoesToTheComputerAsked) {
  list({PersonFixture::computer(1, "A"), PersonFixture::computer(2, "B")}, 2);
  const std::string first(32, 'a'), second(32, 'b');
  {
    auto a = f.approvals();
    a->asks_sent[first] = SentAsk{"m1", serial(1)};
    a->asks_sent[second] = SentAsk{"m2", serial(2)};
  }
  // m1 was asked of computer 1, not of computer 2, which is in control, so its Withdraw goes to
  // computer 1; m9 has no ask and sends nothing.
  withdraw_asks(*f.person, "m1");
  withdraw_asks(*f.person, "m9");
  auto out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].first, serial(1));
  EXPECT_EQ(out[0].second, Message{Message::Withdraw{first}});
  auto a = f.approvals();
  EXPECT_EQ(a->asks_sent.size(), 1u);
  EXPECT_TRUE(a->asks_sent.contains(second));
}

}  // namespace
}  // namespace host
