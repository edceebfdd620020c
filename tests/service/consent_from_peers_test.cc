/*
 * Checks how a person's host handles broker-to-broker consent messages from peer computers: which
 * senders are admitted, the introduction and reveal exchange that leads to a pairing, the hourly
 * introduction limit, sealed asks joining the queue, signed answers matching a sent ask, and
 * withdrawals. The fixture writes each message to its wire form and hands it to
 * `receive_between_brokers` as if it came from a listed computer over a local path. Each call to
 * `sent()` drains the link queue, so a test sees only what its latest steps posted. Person state
 * is read and seeded through `f.approvals()`.
 */
#include "service/consent_from_peers.h"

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
using bridge::link::LinkDown;
using Message = pairing::BetweenBrokers;
using testing_support::PersonFixture;

// The person of `PersonFixture` (computer 0) with the computers 1 to 3
// listed, connected and unmarked; computer 1 speaks through `peer`, a broker
// key pair of its own.
class ConsentFromPeers : public ::testing::Test {
 protected:
  // Computers 1 to 3 are the default list; tests that need another list replace it with
  // `set_computers` or `link->update`.
  ConsentFromPeers() {
    f.set_computers({PersonFixture::computer(1, "Laptop"), PersonFixture::computer(2, "Tower"),
                     PersonFixture::computer(3, "Spare")});
  }

  static std::string serial(unsigned n) { return PersonFixture::serial(n).text(); }

  // The message goes through `write_between_brokers` first, so every helper-built message is also
  // parsed on the way in. A value comes back only for an answer that was accepted.
  std::optional<AcceptedAnswer> receive(const Message& m, unsigned from = 1) {
    return receive_between_brokers(*f.person, serial(from), pairing::write_between_brokers(m), false);
  }

  // The consent messages posted since the last call, with where they went.
  std::vector<std::pair<std::string, Message>> sent() { return testing_support::consent_sent(link); }

  // Puts the peer's keys among the trusted brokers, as a confirmed pairing does.
  void trust_peer() { f.approvals()->trusted_brokers[pairing::show_grouped(serial(1))] = peer_public; }

  // The commit is `promise(keys, peer_nonce)`, so a later `Reveal{peer_nonce}` opens it;
  // `answering` marks a reply to an introduction this person sent.
  Message introduce(bool answering, const pairing::PublicKeys& keys) {
    return Message{Message::Introduce{keys, pairing::promise(keys, peer_nonce), answering}};
  }

  // An ask of computer 1 sealed for this person.
  Message ask(const std::string& asking, const std::string& id, const pairing::SealedQuestion& q) {
    // The associated data is the three lines serial(1), asking and id, so an ask whose id is
    // changed afterwards no longer opens.
    auto sealed = pairing::seal(peer, own_public, join_three_lines(serial(1), asking, id),
                                pairing::write_sealed_question(q));
    EXPECT_TRUE(sealed.has_value());
    return Message{Message::Ask{asking, id, sealed->seal_nonce, sealed->sealed}};
  }

  // An answer of computer 1 signed over the given facts.
  Message answer(const std::string& asking, const std::string& id, bool yes) {
    // The facts put this person's serial first and the answering computer's second, so an answer
    // signed for another pair of computers does not verify here.
    const pairing::AnswerFacts facts{serial(0), serial(1), asking, id, yes};
    return Message{Message::Answer{asking, id, yes, pairing::sign_answer(peer, facts)}};
  }

  PersonFixture f;
  // Declared after `f` so that the person exists when the link is attached; members are built in
  // declaration order.
  bridge::async::QueueReceiver<LinkDown> link = f.attach_link();
  // A fresh key pair in each test, standing for computer 1's broker.
  pairing::ApprovalKeys peer = *pairing::new_approval_keys();
  pairing::PublicKeys peer_public = pairing::public_keys(peer);
  // The person's own public keys, which the peer seals its asks to.
  pairing::PublicKeys own_public = pairing::public_keys(*f.person->approval_keys);
  std::string peer_nonce = std::string(64, 'c');
  pairing::SealedQuestion question{"bob", "alice", bridge::records::Tool::Codex, "ignored", "hello", std::nullopt};
  // Used as the ask id in most tests; other tests use 32 copies of another letter for a different
  // ask.
  std::string asking = std::string(32, 'a');
};

// Every case carries a withdraw that would empty the queue if admitted, so an unchanged queue size
// shows the message was dropped.
TEST_F(ConsentFromPeers, AdmissionDropsEveryKindFromOutsideTheLocalList) {
  f.set_computers({PersonFixture::computer(1, "Laptop"), PersonFixture::computer(2, "Marked", true, true)});
  trust_peer();
  // One queued ask from computer 1 gives a withdraw something to remove.
  ASSERT_TRUE(queue_foreign_ask(*f.approvals(), ForeignAsk{serial(1), asking, "m", {}, false}));
  const std::string withdraw = pairing::write_between_brokers(Message{Message::Withdraw{asking}});
  std::string lower = serial(1);
  // Only the letter case differs from the listed serial, which shows the match is on exact text.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

  const struct {
    const char* what;
    std::string from;
    std::string body;
    bool over_internet;
  } cases[] = {
      {"carried over the internet", serial(1), withdraw, true},
      {"not listed", serial(4), withdraw, false},
      {"listed, marked", serial(2), withdraw, false},
      {"not the listed text exactly", lower, withdraw, false},
      {"not a serial", "laptop", withdraw, false},
      {"unreadable body", serial(1), R"({"what":"withdraw"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(receive_between_brokers(*f.person, c.from, c.body, c.over_internet), std::nullopt);
    EXPECT_EQ(f.approvals()->foreign_asks.size(), 1u);
  }
  // The same withdraw from the listed computer over the local path does remove the ask, so the
  // cases above failed on their sender, path or body alone.
  receive(Message{Message::Withdraw{asking}});
  EXPECT_TRUE(f.approvals()->foreign_asks.empty());
  // A withdraw gets no reply.
  EXPECT_TRUE(sent().empty());
}

// An unknown computer gets two messages back: this person's own introduction, marked as an answer,
// then a reveal whose nonce opens that introduction's commit. The peer's keys and commit are kept
// until its own reveal arrives, and one introduction time is counted toward the hourly limit.
TEST_F(ConsentFromPeers, IntroductionFromAComputerNeverSeenIsAnsweredThenRevealed) {
  receive(introduce(false, peer_public));
  auto out = sent();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].first, serial(1));
  const auto* own = std::get_if<Message::Introduce>(&out[0].second.value);
  ASSERT_NE(own, nullptr);
  EXPECT_TRUE(own->answering);
  EXPECT_EQ(own->keys, own_public);
  const auto* reveal = std::get_if<Message::Reveal>(&out[1].second.value);
  ASSERT_NE(reveal, nullptr);
  EXPECT_TRUE(pairing::check_promise(own_public, own->commit, reveal->nonce));

  auto a = f.approvals();
  ASSERT_TRUE(a->introductions.contains(serial(1)));
  const Introduction& pending = a->introductions.at(serial(1));
  ASSERT_TRUE(pending.peer);
  EXPECT_EQ(pending.peer->keys, peer_public);
  EXPECT_EQ(pending.peer->commit, pairing::promise(peer_public, peer_nonce));
  EXPECT_TRUE(a->introduced.contains(serial(1)));
  EXPECT_EQ(a->introduction_times.size(), 1u);
}

TEST_F(ConsentFromPeers, IntroductionsThatAreNotTakenUp) {
  // An answer to an introduction never sent.
  receive(introduce(true, peer_public));
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(f.approvals()->introductions.empty());

  // A second introduction while the first one's part is held.
  receive(introduce(false, peer_public));
  // The first unanswered introduction is taken up: own introduction plus reveal.
  ASSERT_EQ(sent().size(), 2u);
  receive(introduce(false, peer_public));
  receive(introduce(true, peer_public));
  EXPECT_TRUE(sent().empty());
  // While one attempt is held, neither another introduction nor an answering one adds a reply or a
  // counted time.
  EXPECT_EQ(f.approvals()->introduction_times.size(), 1u);

  // A computer the person refused to pair with.
  f.approvals()->declined.insert("trust:" + pairing::show_grouped(serial(2)));
  receive(introduce(false, peer_public), 2);
  EXPECT_TRUE(sent().empty());
  EXPECT_FALSE(f.approvals()->introductions.contains(serial(2)));
}

// Twenty recorded times fill the hour.
TEST_F(ConsentFromPeers, TwentyIntroductionsAnHourAcrossComputers) {
  {
    auto a = f.approvals();
    for (int i = 0; i < 20; ++i) a->introduction_times.push_back(f.steady.now_ms());
  }
  // At exactly 3,600,000 ms the twenty times are still inside the window, so the limit holds.
  f.steady.advance(3'600'000);  // the recorded times are exactly an hour old: they still count
  receive(introduce(false, peer_public));
  // Its own introduction went out before the limit refused; the attempt is gone.
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_TRUE(f.approvals()->introductions.empty());

  // One more millisecond moves all twenty out of the window. Computer 2's attempt then completes,
  // and the count of 1 shows the old times were dropped and only the new one kept.
  f.steady.advance(1);
  receive(introduce(false, peer_public), 2);
  auto out = sent();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<Message::Reveal>(out[1].second.value));
  auto a = f.approvals();
  EXPECT_EQ(a->introduction_times.size(), 1u);
  EXPECT_TRUE(a->introductions.at(serial(2)).peer);
}

// Keys already trusted under this serial need no new pairing: both messages still go out, but
// nothing is held and no time is counted, so a later reveal creates no pairing.
TEST_F(ConsentFromPeers, KnownKeysAreRevealedAtOnceWithNothingKept) {
  trust_peer();
  receive(introduce(false, peer_public));
  auto out = sent();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<Message::Reveal>(out[1].second.value));
  {
    auto a = f.approvals();
    EXPECT_TRUE(a->introductions.empty());
    EXPECT_TRUE(a->introduction_times.empty());
  }
  receive(Message{Message::Reveal{peer_nonce}});
  EXPECT_TRUE(f.approvals()->pairings.empty());

  // Other keys under a trusted serial are a new pairing.
  const auto other = pairing::public_keys(*pairing::new_approval_keys());
  // Different keys from the same trusted serial start a full attempt, and the matching reveal
  // yields a pairing with those keys.
  receive(introduce(false, other));
  sent();
  receive(Message{Message::Reveal{peer_nonce}});
  auto a = f.approvals();
  ASSERT_EQ(a->pairings.size(), 1u);
  EXPECT_EQ(a->pairings.begin()->second.sign, other.sign);
}

// A reveal that does not open the held commit ends the attempt and leaves `give_up` as it was.
TEST_F(ConsentFromPeers, RevealChecksTheNonceAndLeavesAConfirmation) {
  f.approvals()->give_up = true;
  receive(introduce(false, peer_public));
  sent();
  receive(Message{Message::Reveal{std::string(64, 'd')}});  // not the promised nonce
  {
    auto a = f.approvals();
    EXPECT_TRUE(a->introductions.empty());
    EXPECT_TRUE(a->pairings.empty());
    EXPECT_TRUE(a->give_up);
  }
  // With the attempt gone, even the right nonce finds no commit and is ignored.
  receive(Message{Message::Reveal{peer_nonce}});  // the attempt is over: nothing to check it against
  EXPECT_TRUE(f.approvals()->pairings.empty());

  // The next attempt starts from nothing and completes.
  receive(introduce(false, peer_public));
  auto out = sent();
  ASSERT_EQ(out.size(), 2u);
  // This person's nonce from its own reveal, needed to compute the comparison code below.
  const std::string own_nonce = std::get<Message::Reveal>(out[1].second.value).nonce;
  receive(Message{Message::Reveal{peer_nonce}});
  auto a = f.approvals();
  const std::string grouped = pairing::show_grouped(serial(1));
  // Candidates are keyed by the grouped form of the serial, and the raw serial is kept inside.
  ASSERT_TRUE(a->pairings.contains(grouped));
  const PairingCandidate& c = a->pairings.at(grouped);
  EXPECT_EQ(c.serial, serial(1));
  EXPECT_EQ(c.sign, peer_public.sign);
  EXPECT_EQ(c.seal, peer_public.seal);
  // The same code as the other computer computes from its side.
  EXPECT_EQ(c.code, pairing::comparison_code(peer_public, peer_nonce, own_public, own_nonce));
  // A completed pairing clears `give_up` and removes the held introduction.
  EXPECT_FALSE(a->give_up);
  EXPECT_TRUE(a->introductions.empty());
}

// An opened ask from a trusted peer joins the queue, clears `give_up` and posts
// `BringThePointerBack` on the link.
TEST_F(ConsentFromPeers, AsksAreOpenedQueuedAndBringThePointerBack) {
  trust_peer();
  f.approvals()->give_up = true;
  receive(ask(asking, "m1", question));
  auto posted = PersonFixture::posted(link);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0], LinkDown{LinkDown::BringThePointerBack{}});

  pairing::SealedQuestion lasting = question;
  lasting.lasting_headline = "Let messages reach \"bob\" without asking?";
  // Session names that clean to nothing are shown as "unknown".
  lasting.to_session = lasting.from_session = "\u200b";  // nothing left when cleaned
  // An ask carrying a lasting headline is queued as marked, and its headline is prefixed with the
  // sending computer's listed name.
  receive(ask(std::string(32, 'b'), "lasting:auto:bob", lasting));

  auto a = f.approvals();
  EXPECT_FALSE(a->give_up);
  ASSERT_EQ(a->foreign_asks.size(), 2u);
  const ForeignAsk& first = a->foreign_asks[0];
  EXPECT_EQ(first.from, serial(1));
  EXPECT_EQ(first.asking, asking);
  EXPECT_EQ(first.id, "m1");
  EXPECT_FALSE(first.marked);
  // The question id is "foreign:" plus the asking id; the headline names the computer by its
  // listed name, "Laptop", and quotes both sessions.
  EXPECT_EQ(first.question,
            (ConsentQuestion{"foreign:" + asking, "bob", "alice", bridge::records::Tool::Codex, "Laptop", false,
                             "On \"Laptop\": session \"alice\", by its own account, wants to send this to session "
                             "\"bob\":",
                             "hello"}));
  const ForeignAsk& second = a->foreign_asks[1];
  EXPECT_TRUE(second.marked);
  EXPECT_EQ(second.question.headline, "On \"Laptop\": Let messages reach \"bob\" without asking?");
  EXPECT_EQ(second.question.to_session, "unknown");
  EXPECT_EQ(second.question.from_session, "unknown");
}

// Asks that fail any check leave the queue untouched: untrusted keys, changed associated data,
// altered sealed bytes, or a payload that is not a question.
TEST_F(ConsentFromPeers, AsksThatAreDropped) {
  const Message good = ask(asking, "m1", question);
  receive(good);  // keys not trusted
  EXPECT_TRUE(f.approvals()->foreign_asks.empty());
  trust_peer();

  Message other_id = good;
  std::get<Message::Ask>(other_id.value).id = "m2";  // the associated data no longer fits
  Message tampered = good;
  std::string& sealed = std::get<Message::Ask>(tampered.value).sealed;
  // The first character is always changed: '0' becomes '1', anything else becomes '0'.
  sealed[0] = sealed[0] == '0' ? '1' : '0';
  auto not_a_question = pairing::seal(peer, own_public, join_three_lines(serial(1), asking, "m1"), "[1]");
  const Message bad_question{Message::Ask{asking, "m1", not_a_question->seal_nonce, not_a_question->sealed}};
  for (const Message& m : {other_id, tampered, bad_question}) receive(m);
  EXPECT_TRUE(f.approvals()->foreign_asks.empty());

  // The 33rd, and a second one with a queued ask id, are dropped.
  for (int i = 0; i < 32; ++i) {
    // Ids are 30 'a' plus two letters: i / 16 picks 'a' or 'b' and i % 16 picks 'a' to 'p', so i =
    // 0 gives 32 'a', the same id as `asking`, and i = 31 gives "...bp".
    std::string id = std::string(30, 'a') + static_cast<char>('a' + i / 16) + static_cast<char>('a' + i % 16);
    ASSERT_TRUE(queue_foreign_ask(*f.approvals(), ForeignAsk{serial(2), id, "x", {}, false}));
  }
  receive(ask(std::string(32, 'f'), "m3", question));
  // 32 queued asks is the limit, so the 33rd is dropped.
  EXPECT_EQ(f.approvals()->foreign_asks.size(), 32u);
  // Removing the last entry leaves one place free.
  f.approvals()->foreign_asks.pop_back();
  // 32 'a' is already queued from computer 2, so this ask is dropped even though it comes from
  // another computer.
  receive(ask(std::string(32, 'a'), "m3", question));  // the same ask id, from another computer
  receive(ask(std::string(32, 'f'), "m3", question));
  auto a = f.approvals();
  ASSERT_EQ(a->foreign_asks.size(), 32u);
  // The free place went to the 'f' ask from computer 1.
  EXPECT_EQ(a->foreign_asks.back().asking, std::string(32, 'f'));
  EXPECT_EQ(a->foreign_asks.back().from, serial(1));
}

// An answer counts only when its asking id, message id, sender and signed yes all match the record
// in `asks_sent`; each mismatch leaves the record in place.
TEST_F(ConsentFromPeers, AnswersMustFitTheAskSentBeforeTheirSignatureCounts) {
  trust_peer();
  // Computer 2 is listed as "T" here, so it is admitted and reaches the answer checks.
  f.link->update(PersonFixture::serial(0), {PersonFixture::computer(1, "Laptop"), PersonFixture::computer(2, "T")},
                 std::nullopt);
  f.approvals()->asks_sent[asking] = SentAsk{"m1", serial(1)};

  // Each is signed validly over what it says, yet does not answer the ask sent.
  receive(answer(std::string(32, 'b'), "m1", true));
  receive(answer(asking, "m2", true));
  Message forged = answer(asking, "m1", true);
  // The signature was made over yes = true, so flipping it breaks verification.
  std::get<Message::Answer>(forged.value).yes = false;  // the signature covers yes
  receive(forged);
  EXPECT_EQ(f.approvals()->asks_sent.size(), 1u);

  // Computer 2 is trusted under the same keys but was not asked.
  f.approvals()->trusted_brokers[pairing::show_grouped(serial(2))] = peer_public;
  // A valid signature from computer 2 over its own facts still fails, because the record names
  // computer 1.
  const pairing::AnswerFacts from_two{serial(0), serial(2), asking, "m1", true};
  EXPECT_EQ(receive(Message{Message::Answer{asking, "m1", true, pairing::sign_answer(peer, from_two)}}, 2),
            std::nullopt);
  EXPECT_EQ(f.approvals()->asks_sent.size(), 1u);

  // The third field is false because no queued question has this id.
  EXPECT_EQ(receive(answer(asking, "m1", true)), (AcceptedAnswer{"m1", true, false}));
  EXPECT_TRUE(f.approvals()->asks_sent.empty());
  // An accepted answer erases its record, so repeating it finds nothing.
  EXPECT_EQ(receive(answer(asking, "m1", true)), std::nullopt);  // the record is gone

  // An answer about a queued question goes to it, yes or no.
  {
    auto a = f.approvals();
    a->asks_sent[asking] = SentAsk{"lasting:auto:bob", serial(1)};
    a->questions.push_back(auto_question("bob"));
  }
  // A queued question with the answered id makes the third field true, and a no is accepted as
  // readily as a yes.
  EXPECT_EQ(receive(answer(asking, "lasting:auto:bob", false)), (AcceptedAnswer{"lasting:auto:bob", false, true}));
}

// The entries from computer 1 with `asking` go, both of them; computer 2's entry with the same id
// and computer 1's other ask stay, in their order.
TEST_F(ConsentFromPeers, WithdrawRemovesOnlyThatSendersAsk) {
  {
    auto a = f.approvals();
    for (const auto& [from, id] : std::vector<std::pair<unsigned, std::string>>{
             {1, asking}, {2, asking}, {1, std::string(32, 'b')}, {1, asking}}) {
      a->foreign_asks.push_back(ForeignAsk{serial(from), id, "m", {}, false});
    }
  }
  receive(Message{Message::Withdraw{asking}});
  auto a = f.approvals();
  ASSERT_EQ(a->foreign_asks.size(), 2u);
  EXPECT_EQ(a->foreign_asks[0].from, serial(2));
  EXPECT_EQ(a->foreign_asks[1].asking, std::string(32, 'b'));
}

}  // namespace
}  // namespace host
