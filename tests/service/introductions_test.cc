/*
 * Tests how a broker talks to other brokers about consent through the link helper. Messages go out
 * as compact JSON frames of one kind to a serial, or are dropped when there is no helper or the
 * serial does not parse. introduce_to posts the broker's public keys with a commitment and keeps
 * the nonce, time and an empty peer per serial; allow_introduction and expired_introductions limit
 * and age those records. ask_other_computer seals a question under a three-line context and
 * records it in asks_sent, which later selections consult. Incoming foreign asks are queued, found
 * and dropped by sender and ask id, up to 32.
 */
#include "service/introductions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/link/pairing_crypto.h"
#include "service/question_text.h"
#include "support/person_fixture.h"

namespace host {
namespace {

namespace pairing = bridge::pairing;
using bridge::link::LinkDown;
using testing_support::PersonFixture;

// The consent message of one posted frame, after checking where it goes.
std::optional<pairing::BetweenBrokers> consent_body(const LinkDown& down, const bridge::Serial& to) {
  // get_if yields null for any other frame variant; the test records a failure and returns empty
  // so the caller can stop.
  const auto* send = std::get_if<LinkDown::Send>(&down.value);
  EXPECT_NE(send, nullptr);
  if (send == nullptr) return std::nullopt;
  EXPECT_EQ(send->to, to);
  EXPECT_EQ(send->kind, "mirelot.broker-consent.1");
  // The body must parse back as a between-brokers message.
  auto message = pairing::read_between_brokers(send->body);
  EXPECT_TRUE(message.has_value());
  if (!message) return std::nullopt;
  return std::move(*message);
}

TEST(PostConsentMessage, PostedAsCompactJsonOrDropped) {
  PersonFixture f;
  const pairing::BetweenBrokers withdraw{pairing::BetweenBrokers::Withdraw{"0123456789abcdef0123456789abcdef"}};
  // Posted before any link helper is attached, so nothing is seen later.
  post_consent_message(*f.person, PersonFixture::serial(2).text(), withdraw);  // no link helper: lost

  auto link = f.attach_link();
  post_consent_message(*f.person, PersonFixture::serial(2).text(), withdraw);
  // Text that is not a serial is dropped, which is why only one frame is counted.
  post_consent_message(*f.person, "not a serial", withdraw);
  auto posted = PersonFixture::posted(link);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0], (LinkDown{LinkDown::Send{PersonFixture::serial(2), "mirelot.broker-consent.1",
                                                R"({"what":"withdraw","asking":"0123456789abcdef0123456789abcdef"})"}}));
}

TEST(IntroduceTo, SendsKeysAndCommitmentAndKeepsTheNonce) {
  PersonFixture f;
  auto link = f.attach_link();
  const std::string serial = PersonFixture::serial(2).text();
  // The broker's own public keys, which the introduction must carry unchanged.
  const auto own = pairing::public_keys(*f.person->approval_keys);

  {
    // The approvals handle is held only inside these braces, and is taken again below when it is
    // needed.
    auto a = f.approvals();
    EXPECT_TRUE(introduce_to(*f.person, *a, serial, true));
  }
  auto posted = PersonFixture::posted(link);
  ASSERT_EQ(posted.size(), 1u);
  auto body = consent_body(posted[0], PersonFixture::serial(2));
  ASSERT_TRUE(body);
  const auto* introduce = std::get_if<pairing::BetweenBrokers::Introduce>(&body->value);
  ASSERT_NE(introduce, nullptr);
  EXPECT_EQ(introduce->keys, own);
  EXPECT_TRUE(introduce->answering);

  std::string first_nonce;
  {
    auto a = f.approvals();
    ASSERT_EQ(a->introductions.count(serial), 1u);
    const Introduction& kept = a->introductions.at(serial);
    EXPECT_EQ(kept.promise.commit, introduce->commit);
    // The kept nonce opens the sent commitment against the broker's own keys.
    EXPECT_TRUE(pairing::check_promise(own, introduce->commit, kept.promise.nonce));
    EXPECT_EQ(kept.peer, std::nullopt);
    // The send time comes from the fixture's steady clock, not wall time.
    EXPECT_EQ(kept.sent_at_ms, PersonFixture::kSteadyStartMs);
    first_nonce = kept.promise.nonce;
  }

  // Again, later: a new nonce and time replace the first.
  f.steady.advance(5'000);
  {
    auto a = f.approvals();
    // With answering false, the second introduction to the same serial replaces the kept record
    // rather than adding one.
    EXPECT_TRUE(introduce_to(*f.person, *a, serial, false));
    ASSERT_EQ(a->introductions.size(), 1u);
    EXPECT_NE(a->introductions.at(serial).promise.nonce, first_nonce);
    EXPECT_EQ(a->introductions.at(serial).sent_at_ms, PersonFixture::kSteadyStartMs + 5'000);
  }
  EXPECT_EQ(PersonFixture::posted(link).size(), 1u);
}

TEST(IntroduceTo, WithoutLinkHelperStillRecorded) {
  PersonFixture f;
  auto a = f.approvals();
  // Even text that is not a serial is recorded when no link helper is attached.
  EXPECT_TRUE(introduce_to(*f.person, *a, "AAAA", false));
  EXPECT_EQ(a->introductions.count("AAAA"), 1u);
}

TEST(IntroduceTo, NoNonceNothingSentOrKept) {
  PersonFixture f;
  auto link = f.attach_link();
  // With no nonce available, the call returns false and neither records nor posts anything.
  f.random.fail();
  auto a = f.approvals();
  EXPECT_FALSE(introduce_to(*f.person, *a, PersonFixture::serial(2).text(), false));
  EXPECT_TRUE(a->introductions.empty());
  EXPECT_TRUE(PersonFixture::posted(link).empty());
}

// 20 introductions within an hour; the 21st in that hour is refused and not
// recorded. An instant exactly an hour old still counts; a millisecond more
// and it no longer does.
TEST(AllowIntroduction, TwentyAnHour) {
  // Worked case: 20 are accepted from start through start+19,000. At +20,000 and +3,600,000 the
  // instant start is at most an hour old, so both are refused and not recorded. At +3,600,001
  // start drops out and the new time is appended. At +3,600,002 the 20 kept times still fall
  // within an hour.
  Approvals a;
  const std::uint64_t start = 10'000'000;
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(allow_introduction(a, start + i * 1'000)) << i;
  EXPECT_FALSE(allow_introduction(a, start + 20'000));
  EXPECT_FALSE(allow_introduction(a, start + 3'600'000));
  EXPECT_EQ(a.introduction_times.size(), 20u);
  EXPECT_TRUE(allow_introduction(a, start + 3'600'001));
  EXPECT_EQ(a.introduction_times.front(), start + 1'000);
  EXPECT_EQ(a.introduction_times.back(), start + 3'600'001);
  EXPECT_FALSE(allow_introduction(a, start + 3'600'002));
}

TEST(ExpiredIntroductions, MoreThan120Seconds) {
  const std::uint64_t now = 1'000'000;
  std::map<std::string, Introduction> introductions;
  // Exactly 120,000 ms old is kept, and 120,001 ms is expired. A future time is kept, and the
  // result follows the map's key order.
  introductions["C-exactly"] = Introduction{{}, std::nullopt, now - 120'000};
  introductions["B-over"] = Introduction{{}, std::nullopt, now - 120'001};
  introductions["D-future"] = Introduction{{}, std::nullopt, now + 5};
  introductions["A-long-ago"] = Introduction{{}, std::nullopt, 0};
  EXPECT_EQ(expired_introductions(introductions, now), (std::vector<std::string>{"A-long-ago", "B-over"}));
}

// An ask sealed by one broker is opened by the other with real keys, and
// the other's signed answer verifies on the asking side.
TEST(AskOtherComputer, SealedAskOpensThereAndItsAnswerVerifiesHere) {
  PersonFixture f;
  auto link = f.attach_link();
  // A second key set stands for the other computer.
  auto theirs = pairing::new_approval_keys();
  ASSERT_TRUE(theirs);
  const auto their_public = pairing::public_keys(*theirs);
  const auto our_public = pairing::public_keys(*f.person->approval_keys);
  const bridge::Serial own = PersonFixture::serial(0);
  const bridge::Serial there = PersonFixture::serial(2);
  // The id the asked computer later signs its answer about.
  const std::string id = "00112233445566778899aabbccddeeff";
  const pairing::SealedQuestion question{"reviewer", "writer", bridge::records::Tool::Codex, "Desk Top",
                                         "Please look.", std::nullopt};

  {
    auto a = f.approvals();
    // The arguments are the target's serial, its public keys, the asking computer's own serial,
    // the question id and the question.
    ask_other_computer(*f.person, *a, there.text(), their_public, own.text(), id, question);
  }
  auto posted = PersonFixture::posted(link);
  ASSERT_EQ(posted.size(), 1u);
  auto body = consent_body(posted[0], there);
  ASSERT_TRUE(body);
  const auto* ask = std::get_if<pairing::BetweenBrokers::Ask>(&body->value);
  ASSERT_NE(ask, nullptr);
  EXPECT_EQ(ask->id, id);
  // The new ask id is 32 characters long and keys the record in asks_sent.
  EXPECT_EQ(ask->asking.size(), 32u);
  {
    auto a = f.approvals();
    ASSERT_EQ(a->asks_sent.size(), 1u);
    // The record holds the question id and the serial that was asked.
    EXPECT_EQ(a->asks_sent.at(ask->asking), (SentAsk{id, there.text()}));
  }

  // The other computer opens it with the sender's serial in the context.
  auto opened =
      pairing::open(*theirs, our_public, join_three_lines(own.text(), ask->asking, id), ask->seal_nonce, ask->sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(pairing::read_sealed_question(*opened), question);
  // Another context does not open it.
  EXPECT_FALSE(pairing::open(*theirs, our_public, join_three_lines(there.text(), ask->asking, id), ask->seal_nonce,
                             ask->sealed));

  // Its signed answer verifies here, for exactly these facts.
  pairing::AnswerFacts facts{own.text(), there.text(), ask->asking, id, true};
  const std::string signature = pairing::sign_answer(*theirs, facts);
  EXPECT_TRUE(pairing::verify_answer(facts, their_public, signature));
  // Changing only the choice makes the same signature fail.
  facts.yes = false;
  EXPECT_FALSE(pairing::verify_answer(facts, their_public, signature));
}

TEST(AskOtherComputer, RecordedWithoutLinkHelperNothingWhenSealingOrDrawFails) {
  PersonFixture f;
  auto theirs = pairing::new_approval_keys();
  ASSERT_TRUE(theirs);
  const auto their_public = pairing::public_keys(*theirs);
  const pairing::SealedQuestion question{"", "", bridge::records::Tool::Claude, "", "hint", "headline"};
  auto a = f.approvals();

  // The ask is recorded without a link helper, and for a target that is not a serial.
  ask_other_computer(*f.person, *a, "AAAA", their_public, "BBBB", "lasting:auto:a", question);
  ASSERT_EQ(a->asks_sent.size(), 1u);
  EXPECT_EQ(a->asks_sent.begin()->second, (SentAsk{"lasting:auto:a", "AAAA"}));

  // A seal key with two characters cut off makes sealing fail, so nothing is recorded.
  const pairing::PublicKeys short_seal{their_public.sign, their_public.seal.substr(2)};
  ask_other_computer(*f.person, *a, "AAAA", short_seal, "BBBB", "x", question);
  // A failed random draw also leaves asks_sent unchanged.
  f.random.fail();
  ask_other_computer(*f.person, *a, "AAAA", their_public, "BBBB", "y", question);
  EXPECT_EQ(a->asks_sent.size(), 1u);
}

TEST(JoinThreeLines, GroupedSerialAskIdAndId) {
  // The serial is split into dashed groups of four. Three empty parts still give two line breaks.
  EXPECT_EQ(join_three_lines("0123456789ABCDEFGHJK", "ask", "id"), "0123-4567-89AB-CDEF-GHJK\nask\nid");
  EXPECT_EQ(join_three_lines("", "", ""), "\n\n");
}

TEST(GroupCode, RowNameOrGroupedSerial) {
  const auto row = PersonFixture::computer(2, "Laptop");
  // A known row gives its name, and no row falls back to the grouped serial.
  EXPECT_EQ(group_code(row, row.serial.text()), "Laptop");
  EXPECT_EQ(group_code(std::nullopt, "0123456789ABCDEFGHJK"), "0123-4567-89AB-CDEF-GHJK");
}

TEST(AskableComputers, ConnectedLocalAndUnmarkedNow) {
  PersonFixture f;
  using bridge::link::LinkedComputer;
  auto s = [](unsigned n) { return PersonFixture::serial(n); };
  // The link's current list: 3 has been marked since the rows were read, 6
  // is no longer listed.
  f.set_computers({PersonFixture::computer(1, "one"), PersonFixture::computer(2, "two", false),
                   PersonFixture::computer(3, "three", true, true), PersonFixture::computer(4, "four"),
                   PersonFixture::computer(5, "five", true, false, true)});
  const std::vector<LinkedComputer> rows = {
      {s(4), "four", true, false}, {s(1), "one", true, false},  {s(2), "two", false, false},
      {s(3), "three", true, false}, {s(5), "five", true, true}, {s(6), "six", true, false},
  };
  // Only 4 and 1 remain, in the rows' order. 2 is not connected, and 3 is marked in the link's
  // current list though not in its row. 5 fails the local test, and 6 is absent from the link's
  // list.
  EXPECT_EQ(askable_computers(rows, *f.link), (std::vector<bridge::Serial>{s(4), s(1)}));
}

// Builds a queued question whose key and id are both the given key, with the elsewhere flag set as
// asked.
QueuedQuestion question(std::string key, bool elsewhere) {
  auto q = auto_question(key);
  q.key = key;
  q.question.id = key;
  q.may_answer_elsewhere = elsewhere;
  return q;
}

TEST(QuestionsToAskElsewhere, OnlyThoseThatMayAndAreNotAskedYet) {
  std::deque<QueuedQuestion> questions = {question("c", true), question("a", false), question("b", true),
                                          question("d", true)};
  std::map<std::string, SentAsk> asks_sent = {{"ask1", {"b", "AAAA"}}, {"ask2", {"a", "AAAA"}}};
  // Queue order is kept. "a" may not be asked elsewhere, and "b" is skipped because a sent ask
  // already names its id.
  auto pending = questions_to_ask_elsewhere(questions, asks_sent);
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0], (ElsewhereQuestion{"c", questions[0].question.headline, questions[0].question.text}));
  EXPECT_EQ(pending[1].key, "d");

  // With that ask gone, "b" returns in its queue position between "c" and "d".
  asks_sent.erase("ask1");  // its ask is gone: asked about again
  pending = questions_to_ask_elsewhere(questions, asks_sent);
  ASSERT_EQ(pending.size(), 3u);
  EXPECT_EQ(pending[1].key, "b");
}

TEST(AskSelections, AboutMatchesAndQuestions) {
  const std::map<std::string, SentAsk> asks_sent = {
      {"c3", {"m1", "AAAA"}}, {"a1", {"m1", "BBBB"}}, {"b2", {"m2", "AAAA"}}};
  // Ask keys come back in the map's key order, so "a1" comes before "c3".
  EXPECT_EQ(asks_about(asks_sent, "m1"), (std::vector<std::string>{"a1", "c3"}));
  EXPECT_EQ(asks_about(asks_sent, "m3"), std::vector<std::string>{});
  // A match needs both the asked serial and the question id, compared case-sensitively.
  EXPECT_TRUE(ask_matches(asks_sent.at("a1"), "BBBB", "m1"));
  EXPECT_FALSE(ask_matches(asks_sent.at("a1"), "AAAA", "m1"));
  EXPECT_FALSE(ask_matches(asks_sent.at("a1"), "BBBB", "M1"));

  const std::deque<QueuedQuestion> questions = {question("lasting:auto:a", true)};
  EXPECT_TRUE(has_question(questions, "lasting:auto:a"));
  // Keys are compared exactly, so case matters.
  EXPECT_FALSE(has_question(questions, "lasting:auto:A"));
}

ForeignAsk foreign(std::string from, std::string asking) {
  return ForeignAsk{std::move(from), std::move(asking), "m", {}, false};
}

TEST(ForeignAsks, FoundQueuedAndDropped) {
  Approvals a;
  EXPECT_TRUE(queue_foreign_ask(a, foreign("AAAA", "x")));
  EXPECT_TRUE(queue_foreign_ask(a, foreign("BBBB", "y")));
  EXPECT_TRUE(queue_foreign_ask(a, foreign("AAAA", "z")));
  // Duplicates are judged by ask id alone, so the same id from a different sender is refused.
  EXPECT_FALSE(queue_foreign_ask(a, foreign("CCCC", "y")));  // the same ask is queued
  EXPECT_TRUE(has_foreign_ask(a.foreign_asks, "z"));
  EXPECT_FALSE(has_foreign_ask(a.foreign_asks, "w"));
  // The result is the position in the queue.
  EXPECT_EQ(find_foreign_ask(a.foreign_asks, "y"), 1u);
  EXPECT_EQ(find_foreign_ask(a.foreign_asks, "w"), std::nullopt);

  // Dropping needs both the sender and the ask id to match.
  drop_foreign_asks(a.foreign_asks, "AAAA", "y");  // matching ask id, another sender
  EXPECT_EQ(a.foreign_asks.size(), 3u);
  drop_foreign_asks(a.foreign_asks, "BBBB", "y");
  ASSERT_EQ(a.foreign_asks.size(), 2u);
  // The remaining asks keep their queue order.
  EXPECT_EQ(a.foreign_asks[0].asking, "x");
  EXPECT_EQ(a.foreign_asks[1].asking, "z");
}

TEST(ForeignAsks, The33rdIsNotQueued) {
  Approvals a;
  for (int i = 0; i < 32; ++i) EXPECT_TRUE(queue_foreign_ask(a, foreign("AAAA", std::to_string(i))));
  // At 32 queued, the next ask is refused and the queue is left as it was.
  EXPECT_FALSE(queue_foreign_ask(a, foreign("AAAA", "32")));
  EXPECT_EQ(a.foreign_asks.size(), 32u);
  EXPECT_EQ(a.foreign_asks.back().asking, "31");
}

}  // namespace
}  // namespace host
