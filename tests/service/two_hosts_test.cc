// Two computers' hosts wired back to back through a stand-in for the link
// helper that carries the consent channel both ways: the laptop (computer 1)
// is in control of nothing, the tower (computer 2) is in control of the
// laptop. Each has its own folder, keys and broker, and takes the consent
// messages and synchronises as its event task does; what the approval
// window's answers do is done here by hand.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/broker/decisions.h"
#include "bridge/broker/send.h"
#include "bridge/link/pairing_crypto.h"
#include "service/between.h"
#include "service/introductions.h"
#include "support/person_fixture.h"

namespace host {
namespace {

namespace pairing = bridge::pairing;
using bridge::link::LinkDown;
using bridge::records::InboxEntry;
using bridge::records::MessageState;
using testing_support::PersonFixture;

// One computer: a person with the link helper attached.
struct Host {
  Host(unsigned own, unsigned other, std::string other_name, bool other_in_control) : serial(PersonFixture::serial(own)) {
    std::optional<bridge::Serial> control;
    if (other_in_control) control = PersonFixture::serial(other);
    f.link->update(serial, {PersonFixture::computer(other, std::move(other_name))}, control);
  }

  void sync() { sync_remote_approvals(*f.person); }

  // What the window's yes to the waiting pairing does: the keys are trusted.
  void confirm_pairing() {
    auto a = f.approvals();
    ASSERT_EQ(a->pairings.size(), 1u);
    const auto& [grouped, c] = *a->pairings.begin();
    a->trusted_brokers[grouped] = pairing::PublicKeys{c.sign, c.seal};
    ASSERT_TRUE(pairing::save_trusted_brokers(a->trusted_brokers, f.folder()).has_value());
    a->pairings.clear();
  }

  // What the window's answer to the first foreign ask does: the ask leaves
  // the queue and its signed answer goes back to the asking computer.
  void answer_first_ask(bool yes) {
    auto a = f.approvals();
    ASSERT_FALSE(a->foreign_asks.empty());
    const ForeignAsk ask = a->foreign_asks.front();
    a->foreign_asks.pop_front();
    const pairing::AnswerFacts facts{ask.from, serial.text(), ask.asking, ask.id, yes};
    post_consent_message(*f.person, ask.from,
                         pairing::BetweenBrokers{pairing::BetweenBrokers::Answer{
                             ask.asking, ask.id, yes, pairing::sign_answer(*f.person->approval_keys, facts)}});
  }

  PersonFixture f;
  bridge::Serial serial;
  bridge::async::QueueReceiver<LinkDown> link = f.attach_link();
  int pointer_calls = 0;
};

class TwoHosts : public ::testing::Test {
 protected:
  // Carries everything posted on either side to the other, until both are quiet.
  void pump() {
    for (bool moved = true; moved;) {
      // Both directions are carried on every pass, so no short-circuit here.
      const bool to_tower = carry(laptop, tower);
      const bool to_laptop = carry(tower, laptop);
      moved = to_tower || to_laptop;
    }
  }

  static bool carry(Host& from, Host& to) {
    bool moved = false;
    while (auto down = from.link.try_receive()) {
      moved = true;
      if (std::holds_alternative<LinkDown::BringThePointerBack>(down->value)) {
        ++from.pointer_calls;
        continue;
      }
      const auto& send = std::get<LinkDown::Send>(down->value);
      EXPECT_EQ(send.to, to.serial);
      EXPECT_EQ(send.kind, "mirelot.broker-consent.1");
      handle_between_brokers(*to.f.person, from.serial.text(), send.body, false);
    }
    return moved;
  }

  // A message from alice to bob on the laptop, which waits for approval
  // since bob's automatic delivery is off.
  std::string send_waiting(std::string_view text) {
    auto sent = bridge::broker::handle_send(*laptop.f.broker, "alice", "bob", std::nullopt, text);
    EXPECT_TRUE(sent.has_value());
    if (!sent) return "";
    EXPECT_TRUE(std::holds_alternative<bridge::protocol::SentState::Waiting>(sent->state.value));
    return sent->id;
  }

  MessageState state_on_laptop(const std::string& id) {
    for (const InboxEntry& e : bridge::broker::inbox_of_session(*laptop.f.broker, "bob")) {
      if (e.id == id) return e.state;
    }
    ADD_FAILURE() << "no message " << id;
    return MessageState::Deleted;
  }

  Host laptop{1, 2, "Tower", /*other_in_control=*/true};
  Host tower{2, 1, "Laptop", /*other_in_control=*/false};
};

TEST_F(TwoHosts, PairThenAskAnswerAndWithdraw) {
  // Both introduce themselves, reveal, and show the same code.
  laptop.sync();
  tower.sync();
  pump();
  std::string laptop_code, tower_code;
  {
    auto a = laptop.f.approvals();
    auto b = tower.f.approvals();
    ASSERT_EQ(a->pairings.size(), 1u);
    ASSERT_EQ(b->pairings.size(), 1u);
    EXPECT_EQ(a->pairings.begin()->first, pairing::show_grouped(tower.serial.text()));
    laptop_code = a->pairings.begin()->second.code;
    tower_code = b->pairings.begin()->second.code;
    EXPECT_TRUE(a->introductions.empty());
    EXPECT_TRUE(b->introductions.empty());
  }
  EXPECT_EQ(laptop_code, tower_code);
  EXPECT_EQ(laptop_code.size(), 9u);

  // A yes on both sides; the steady link introduces no more.
  laptop.confirm_pairing();
  tower.confirm_pairing();
  laptop.sync();
  tower.sync();
  pump();
  EXPECT_TRUE(laptop.f.approvals()->pairings.empty());
  EXPECT_TRUE(tower.f.approvals()->pairings.empty());

  // A message waiting on the laptop is asked on the tower, which is in control.
  laptop.f.add_session("alice", bridge::records::Tool::Codex, true);
  laptop.f.add_session("bob", bridge::records::Tool::Claude, false);
  const std::string m1 = send_waiting("please review");
  laptop.sync();
  tower.sync();  // the laptop is in control of nothing here: no ask the other way
  pump();
  {
    auto b = tower.f.approvals();
    ASSERT_EQ(b->foreign_asks.size(), 1u);
    EXPECT_EQ(b->foreign_asks[0].id, m1);
    EXPECT_EQ(b->foreign_asks[0].question.from_tool, bridge::records::Tool::Codex);
    EXPECT_EQ(b->foreign_asks[0].question.headline,
              "On \"Laptop\": session \"alice\", by its own account, wants to send this to session \"bob\":");
    EXPECT_EQ(b->foreign_asks[0].question.text, "please review");
  }
  EXPECT_EQ(tower.pointer_calls, 1);
  laptop.sync();
  pump();
  EXPECT_EQ(tower.f.approvals()->foreign_asks.size(), 1u);  // asked once

  // A yes there, signed, comes back and makes the message ready.
  tower.answer_first_ask(true);
  pump();
  EXPECT_TRUE(laptop.f.approvals()->asks_sent.empty());
  EXPECT_EQ(state_on_laptop(m1), MessageState::Ready);
  laptop.sync();
  pump();
  EXPECT_TRUE(tower.f.approvals()->foreign_asks.empty());  // a ready message is not asked about

  // A second message is approved on the laptop itself before the tower
  // answers: its `ready` withdraws the ask there.
  const std::string m2 = send_waiting("and this");
  laptop.sync();
  pump();
  EXPECT_EQ(tower.f.approvals()->foreign_asks.size(), 1u);
  laptop.f.take_events();
  ASSERT_TRUE(bridge::broker::approve(*laptop.f.broker, m2).has_value());
  bool ready = false;
  for (const auto& event : laptop.f.take_events()) {
    if (const auto* r = std::get_if<bridge::protocol::BridgeEvent::Ready>(&event.value)) ready = ready || r->id == m2;
  }
  EXPECT_TRUE(ready);
  withdraw_questions(*laptop.f.person, m2);
  pump();
  EXPECT_TRUE(tower.f.approvals()->foreign_asks.empty());
  EXPECT_TRUE(laptop.f.approvals()->asks_sent.empty());

  // A no there leaves the message waiting here; the next synchronisation
  // asks again under a new ask id.
  const std::string m3 = send_waiting("one more");
  laptop.sync();
  pump();
  std::string first_ask = tower.f.approvals()->foreign_asks.at(0).asking;
  tower.answer_first_ask(false);
  pump();
  EXPECT_EQ(state_on_laptop(m3), MessageState::Waiting);
  laptop.sync();
  pump();
  auto b = tower.f.approvals();
  ASSERT_EQ(b->foreign_asks.size(), 1u);
  EXPECT_EQ(b->foreign_asks[0].id, m3);
  EXPECT_NE(b->foreign_asks[0].asking, first_ask);
  b->foreign_asks.clear();
  b.unlock();

  // A question that may be answered elsewhere, answered yes there, is
  // answered here as if by the person.
  enqueue_question(*laptop.f.person, auto_question("bob"));
  laptop.sync();
  pump();
  ASSERT_EQ(tower.f.approvals()->foreign_asks.size(), 1u);
  tower.answer_first_ask(true);
  pump();
  auto a = laptop.f.approvals();
  EXPECT_TRUE(a->questions.empty());
  EXPECT_TRUE(asks_about(a->asks_sent, "lasting:auto:bob").empty());
}

}  // namespace
}  // namespace host
