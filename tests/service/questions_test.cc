/*
 * Checks the consent window's flow against a HostFixture, with WindowStandIn as the window. The
 * window asks next for the question to show, answers it by id or reports a problem. The tests
 * check the order of questions for each desktop, and that only the question on display can be
 * answered. They also check what each yes or no changes in the person's approvals, the broker's
 * inbox and outbox, the trusted-brokers file and the link queue. Approvals and broker state are
 * read and changed under their locks between steps.
 */
#include "service/questions.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "bridge/link/link.h"
#include "bridge/link/pairing.h"
#include "bridge/link/pairing_crypto.h"
#include "support/host_fixture.h"
#include "support/window_standin.h"

namespace {

using host::ConsentReply;
using host::ForeignAsk;
using host::PairingCandidate;
using host::ProblemKind;
using testing_support::HostFixture;
using testing_support::WindowStandIn;

// The key under which a pairing candidate is filed; its question's id is "trust:" followed by this
// key.
constexpr const char* kGrouped = "A000-0000-0000-0000-0001";

// Compares the variant index only; the constants must follow the order of ConsentReply's
// alternatives.
bool is(const ConsentReply& reply, std::size_t index) { return reply.value.index() == index; }
constexpr std::size_t kNothing = 1, kDone = 2, kRefused = 3;

class ConsentRequestTest : public ::testing::Test {
 protected:
  WindowStandIn normal_window() { return WindowStandIn(f.person); }
  // The desktop flags are set under the lock before the window is made; the guard goes out of
  // scope at the return, so the lock is released.
  WindowStandIn own_desktop_window(bool always = false) {
    auto a = f.person.approvals->lock();
    a->own_desktop = true;
    a->always_own_desktop = always;
    return WindowStandIn(f.person);
  }
  // at() throws if the id is not in the inbox, so a message that is gone fails loudly.
  bridge::records::MessageState state_of(const std::string& id) { return f.b.broker->state.lock()->inbox.at(id).state; }

  HostFixture f;
};

// m5 is already declined, so m9 is the oldest one shown. A no adds m9 to declined but leaves it
// Waiting, a yes moves m12 to Ready, and then nothing is left and nothing is on display.
TEST_F(ConsentRequestTest, ShowsTheOldestWaitingMessageNotDeclined) {
  const auto m5 = f.add_waiting(5), m9 = f.add_waiting(9), m12 = f.add_waiting(12);
  f.person.approvals->lock()->declined.insert(m5);
  auto w = normal_window();

  auto reply = w.next();
  ASSERT_EQ(WindowStandIn::shown_id(reply), m9);
  const auto& q = std::get<ConsentReply::Show>(reply.value).question;
  EXPECT_EQ(q.to_session, "bob");
  EXPECT_EQ(q.from_session, "alice");
  EXPECT_EQ(q.text, "hello");

  EXPECT_TRUE(is(w.answer(m9, false), kDone));
  EXPECT_TRUE(f.person.approvals->lock()->declined.contains(m9));
  EXPECT_EQ(state_of(m9), bridge::records::MessageState::Waiting);
  EXPECT_EQ(WindowStandIn::shown_id(w.next()), m12);

  EXPECT_TRUE(is(w.answer(m12, true), kDone));
  EXPECT_EQ(state_of(m12), bridge::records::MessageState::Ready);
  EXPECT_TRUE(is(w.next(), kNothing));
  EXPECT_FALSE(w.shown().has_value());
}

// An answer is refused unless its id matches the question on display exactly: before any next,
// with a digit added, or with the first character cut.
TEST_F(ConsentRequestTest, OnlyTheLatestShownQuestionCanBeAnswered) {
  const auto m1 = f.add_waiting(1);
  auto w = normal_window();
  EXPECT_TRUE(is(w.answer(m1, true), kRefused)) << "nothing on display yet";
  ASSERT_EQ(WindowStandIn::shown_id(w.next()), m1);
  EXPECT_TRUE(is(w.answer(m1 + "0", true), kRefused));
  EXPECT_TRUE(is(w.answer(m1.substr(1), true), kRefused));
  EXPECT_TRUE(w.shown().has_value()) << "a refused answer leaves the question on display";

  // A newer `next` shows a person question instead: the old id is refused.
  f.person.approvals->lock()->questions.push_back(f.person_question("bob"));
  {
    auto a = f.person.approvals->lock();
    a->own_desktop = true;
    a->always_own_desktop = true;
  }
  // Once a person question takes over the display, the old message id no longer matches, so its
  // answer is refused and it stays Waiting.
  ASSERT_EQ(WindowStandIn::shown_id(w.next()), "lasting:auto:bob");
  EXPECT_TRUE(is(w.answer(m1, true), kRefused));
  EXPECT_EQ(state_of(m1), bridge::records::MessageState::Waiting);
}

TEST(ConsentRequest, WhatEachDesktopIsShown) {
  const auto make_ask = [](const char* asking, bool marked) {
    ForeignAsk ask;
    ask.from = "A0000000000000000001";
    ask.asking = asking;
    ask.id = "x";
    ask.question = host::make_question(std::string("foreign:") + asking, "On it?", "");
    ask.marked = marked;
    return ask;
  };
  // Each window answers what it is shown, so the next step shows the next.
  const std::vector<std::string> normal = {"foreign:unmarked", HostFixture::id(1)};
  // The person question's id follows auto_key and the pairing's follows "trust:" plus the key.
  const std::vector<std::string> own = {"foreign:marked", "lasting:auto:bob", std::string("trust:") + kGrouped};
  struct Case {
    const char* name;
    bool own_desktop;
    bool always;
    std::vector<std::string> expected;
  };
  // Always on the own desktop: the own desktop's questions come first, then the normal ones.
  std::vector<std::string> own_then_normal = own;
  own_then_normal.insert(own_then_normal.end(), normal.begin(), normal.end());
  const Case cases[] = {
      {"normal desktop", false, false, normal},
      {"own desktop", true, false, own},
      {"own desktop, always", true, true, own_then_normal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostFixture g;
    g.add_waiting(1);
    {
      auto a = g.person.approvals->lock();
      a->questions.push_back(g.person_question("bob"));
      a->pairings[kGrouped] = PairingCandidate{"A0000000000000000001", "s", "k", "123456"};
      a->foreign_asks.push_back(make_ask("unmarked", false));
      a->foreign_asks.push_back(make_ask("marked", true));
      a->own_desktop = c.own_desktop;
      a->always_own_desktop = c.always;
    }
    WindowStandIn w(g.person);
    std::vector<std::string> seen;
    while (auto id = w.answer_next(false)) seen.push_back(*id);
    EXPECT_EQ(seen, c.expected);
  }
}

// The person question's headline is 50 lines of 10 characters, 500 in all.
TEST_F(ConsentRequestTest, HeadlineIsCutAndFlattenedTextIsNot) {
  f.add_waiting(1, "bob", "line one\nline two");
  std::string long_line;
  for (int i = 0; i < 50; ++i) long_line += "abcdefghi\n";
  {
    auto a = f.person.approvals->lock();
    a->questions.push_back(host::QueuedQuestion{
        "k", host::make_question("k", long_line, "a\nb"),
        host::PersonQuestionKind{host::PersonQuestionKind::Resume{"bob"}}, false});
  }
  auto own = own_desktop_window();
  auto reply = own.next();
  const auto& q = std::get<ConsentReply::Show>(reply.value).question;
  // The headline is cut to 400 characters with its line ends removed, while the text keeps its
  // newline.
  EXPECT_EQ(q.headline.size(), 400u);
  EXPECT_EQ(q.headline.find('\n'), std::string::npos);
  EXPECT_EQ(q.text, "a\nb");
}

// A yes trusts the keys only if the candidate's code is still the one shown.
TEST_F(ConsentRequestTest, PairingYesTrustsOnlyTheKeysShown) {
  const PairingCandidate shown{"A0000000000000000001", "sign1", "seal1", "111111"};
  f.person.approvals->lock()->pairings[kGrouped] = shown;
  auto w = own_desktop_window();
  auto reply = w.next();
  ASSERT_EQ(WindowStandIn::shown_id(reply), std::string("trust:") + kGrouped);
  EXPECT_EQ(std::get<ConsentReply::Show>(reply.value).question.text.find("111111") != std::string::npos, true);

  // A newer reveal replaced the candidate's code meanwhile.
  f.person.approvals->lock()->pairings[kGrouped].code = "222222";
  // The code changed after display, so the yes is accepted but trusts nothing and writes no file.
  EXPECT_TRUE(is(w.answer(std::string("trust:") + kGrouped, true), kDone));
  EXPECT_TRUE(f.person.approvals->lock()->trusted_brokers.empty());
  EXPECT_FALSE(std::filesystem::exists(f.person.folder / "trusted-brokers.json"));

  // The question shows again with the new code; this yes moves the candidate into trusted_brokers
  // with its sign key and writes the file with one entry.
  ASSERT_TRUE(w.answer_next(true).has_value());
  {
    auto a = f.person.approvals->lock();
    EXPECT_TRUE(a->pairings.empty());
    ASSERT_TRUE(a->trusted_brokers.contains(kGrouped));
    EXPECT_EQ(a->trusted_brokers.at(kGrouped).sign, "sign1");
  }
  EXPECT_EQ(bridge::pairing::load_trusted_brokers(f.person.folder).size(), 1u);
}

// A no puts the trust id in declined; the candidate stays in pairings but is not shown again.
TEST_F(ConsentRequestTest, PairingNoDeclinesAndHidesIt) {
  f.person.approvals->lock()->pairings[kGrouped] = PairingCandidate{"A0000000000000000001", "s", "k", "1"};
  auto w = own_desktop_window();
  ASSERT_TRUE(w.answer_next(false).has_value());
  auto a = f.person.approvals->lock();
  EXPECT_TRUE(a->declined.contains(std::string("trust:") + kGrouped));
  EXPECT_EQ(a->pairings.size(), 1u);
  // The lock is released first, because next takes the approvals again.
  a.unlock();
  EXPECT_TRUE(is(w.next(), kNothing));
}

// A yes to a foreign ask removes it and sends the asker a signed answer between brokers.
TEST_F(ConsentRequestTest, ForeignAskAnswerIsSignedAndSentToTheAsker) {
  // The queue is attached before answering, so it sees the send that the answer makes.
  auto queue = f.b.link->attach();
  auto other = bridge::pairing::new_approval_keys();
  ASSERT_TRUE(other.has_value());
  const std::string from = "A0000000000000000001";
  ForeignAsk ask;
  ask.from = from;
  ask.asking = "0123456789abcdef0123456789abcdef";
  ask.id = HostFixture::id(4);
  ask.question = host::make_question("foreign:" + ask.asking, "On it?", "");
  f.person.approvals->lock()->foreign_asks.push_back(ask);

  auto w = normal_window();
  ASSERT_EQ(w.answer_next(true), "foreign:" + ask.asking);
  EXPECT_TRUE(f.person.approvals->lock()->foreign_asks.empty());
  auto down = queue.try_receive();
  ASSERT_TRUE(down.has_value());
  const auto& send = std::get<bridge::link::LinkDown::Send>(down->value);
  EXPECT_EQ(send.to.text(), from);
  auto message = bridge::pairing::read_between_brokers(send.body);
  ASSERT_TRUE(message.has_value());
  const auto& answer = std::get<bridge::pairing::BetweenBrokers::Answer>(message->value);
  EXPECT_TRUE(answer.yes);
  EXPECT_EQ(answer.id, ask.id);
  bridge::pairing::AnswerFacts facts{from, f.b.link->own_serial().text(), ask.asking, ask.id, true};
  // The signature covers the asker, this broker's serial, the asking value, the id and the yes,
  // and it verifies with the public half of the person's approval keys.
  EXPECT_TRUE(bridge::pairing::verify_answer(facts, bridge::pairing::public_keys(*f.person.approval_keys),
                                             answer.signature));
}

// Each problem kind gets a fresh fixture, so exactly one ApprovalWindowFailed notice is expected
// each time.
TEST(ConsentRequest, ProblemRecordsOneNotice) {
  for (auto what : {ProblemKind::WrongAccount, ProblemKind::TooLow, ProblemKind::NoUiAccess, ProblemKind::Privileges}) {
    HostFixture g;
    WindowStandIn w(g.person);
    EXPECT_TRUE(is(w.problem(what), kDone));
    EXPECT_TRUE(w.problem_reported());
    auto state = g.b.broker->state.lock();
    ASSERT_EQ(state->notices.size(), 1u);
    EXPECT_NE(state->notices.back().what.template get<bridge::records::NoticeKind::ApprovalWindowFailed>(), nullptr);
  }
}

// The held outgoing message has a lower seq, yet the waiting inbox message is shown first. A yes
// to the held message clears waiting_for_person and sets person_approved.
TEST_F(ConsentRequestTest, HeldOutgoingMessageIsShownAfterTheInboxAndAYesSendsIt) {
  const auto out = f.add_held_outgoing(3);
  const auto in = f.add_waiting(7);
  auto w = normal_window();
  EXPECT_EQ(w.answer_next(false), in) << "the inbox comes first, whatever the seq";
  auto reply = w.next();
  ASSERT_EQ(WindowStandIn::shown_id(reply), out);
  const auto& q = std::get<ConsentReply::Show>(reply.value).question;
  EXPECT_TRUE(q.here);
  EXPECT_EQ(q.from_session, "alice");
  EXPECT_EQ(q.to_session, "carol");
  EXPECT_EQ(q.text, "please look");
  EXPECT_EQ(q.headline, "Session \"alice\", by its own account, on this computer, wants to send this to session \"carol\":");
  EXPECT_TRUE(is(w.answer(out, true), kDone));
  auto state = f.b.broker->state.lock();
  EXPECT_FALSE(state->outbox.at(out).message.waiting_for_person);
  EXPECT_TRUE(state->outbox.at(out).person_approved);
}

}  // namespace
