/*
 * Tests how a person's answer is applied. Each queued question has a key and a kind; apply_answer
 * finds the key, acts on the kind through the broker or the saved approvals, and drops the
 * question from the queue. AnswersTest wraps a HostFixture and writes trust, files-from entries
 * and questions straight into the person's locked approvals, so each test starts from a known
 * state. Several tests also read the files in the person's folder, to check that memory and disk
 * agree and that nothing is written when nothing changed.
 */
#include "service/answers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bridge/broker/sessions.h"
#include "bridge/link/pairing.h"
#include "service/files_from.h"
#include "support/host_fixture.h"

namespace {

using bridge::broker::AskAnswer;
using bridge::protocol::AppAsk;
using host::apply_answer;
using host::forget_computer;
using host::forget_questions;
using host::PersonQuestionKind;
using host::QueuedQuestion;
using testing_support::HostFixture;

// Grouped serials of three other computers; the first is the fixture's
// computer 1, which the link lists as "Laptop".
const std::string kOne = "A000-0000-0000-0000-0001";
const std::string kTwo = "A000-0000-0000-0000-0002";
const std::string kThree = "A000-0000-0000-0000-0003";

// Each helper takes the approvals or broker lock only for its own statement.
class AnswersTest : public ::testing::Test {
 protected:
  std::filesystem::path file(const char* name) { return f.person.folder / name; }

  void trust(const std::string& grouped) {
    // Only the map key, the grouped serial, is looked at by these tests.
    f.person.approvals->lock()->trusted_brokers[grouped] = bridge::pairing::PublicKeys{"s", "k"};
  }
  void files_from(const std::string& grouped) { f.person.approvals->lock()->files_from.insert(grouped); }

  void queue(std::string key, PersonQuestionKind kind) {
    f.person.approvals->lock()->questions.push_back(
        QueuedQuestion{key, host::make_question(key, "?", ""), std::move(kind), true});
  }

  std::vector<std::string> queued_keys() {
    std::vector<std::string> keys;
    for (const auto& q : f.person.approvals->lock()->questions) keys.push_back(q.key);
    return keys;
  }

  // at() throws for a session the broker does not have, which fails the test instead of adding a
  // session.
  bool auto_on(const std::string& session) { return f.b.broker->state.lock()->sessions.at(session).auto_delivery; }

  HostFixture f;
};

// A no only dequeues; a yes acts on its own key alone, and the other queued questions stay in
// order.
TEST_F(AnswersTest, SessionQuestionsActOnYesAndOnlyOnce) {
  f.b.add_session("bob", bridge::records::Tool::Claude, false);
  queue("lasting:auto:bob", PersonQuestionKind{PersonQuestionKind::SetAuto{"bob"}});
  // The answer is no, so the question is dequeued and auto delivery stays off.
  apply_answer(f.person, "lasting:auto:bob", false, false);
  EXPECT_FALSE(auto_on("bob"));
  EXPECT_TRUE(queued_keys().empty());

  queue("lasting:auto:bob", PersonQuestionKind{PersonQuestionKind::SetAuto{"bob"}});
  queue("lasting:auto:gone", PersonQuestionKind{PersonQuestionKind::SetAuto{"gone"}});
  queue("lasting:resume:bob", PersonQuestionKind{PersonQuestionKind::Resume{"bob"}});
  apply_answer(f.person, "lasting:auto:bob", true, false);
  EXPECT_TRUE(auto_on("bob"));
  EXPECT_EQ(queued_keys(), (std::vector<std::string>{"lasting:auto:gone", "lasting:resume:bob"}));

  // A session that is gone is refused by the broker; nothing is reported.
  apply_answer(f.person, "lasting:auto:gone", true, false);
  EXPECT_EQ(queued_keys(), (std::vector<std::string>{"lasting:resume:bob"}));

  f.b.broker->state.lock()->guard.tracks["bob"] = bridge::records::Track{};
  apply_answer(f.person, "lasting:resume:bob", true, false);
  // A yes to resume clears the session's track from the broker's guard.
  EXPECT_FALSE(f.b.broker->state.lock()->guard.tracks.contains("bob"));
  // The same answer again finds nothing queued and does nothing.
  f.b.broker->state.lock()->guard.tracks["bob"] = bridge::records::Track{};
  apply_answer(f.person, "lasting:resume:bob", true, false);
  EXPECT_TRUE(f.b.broker->state.lock()->guard.tracks.contains("bob"));
}

// Each case makes a fresh ask, so it gets a fresh token and key and the loop's questions never
// collide.
TEST_F(AnswersTest, AppAskIsAnsweredWithYesNoAndElsewhere) {
  struct Case {
    bool yes;
    bool elsewhere;
  };
  for (const auto c : {Case{true, false}, Case{false, false}, Case{true, true}}) {
    auto ask = f.ask(AppAsk{AppAsk::Sharing{}});
    const std::string key = "lasting:app:" + std::to_string(ask.token);
    queue(key, PersonQuestionKind{PersonQuestionKind::AppAsk{ask.token}});
    apply_answer(f.person, key, c.yes, c.elsewhere);
    EXPECT_EQ(ask.answer.try_receive(), (AskAnswer{c.yes, c.elsewhere}));
  }
}

// Each case builds its own HostFixture, so a computer remembered in one case can't leak into the
// next.
TEST_F(AnswersTest, TakeFilesRemembersTheComputerOnlyForAYesHere) {
  struct Case {
    const char* name;
    std::string computer;
    bool yes;
    bool elsewhere;
    std::optional<std::string> remembered;
  };
  // The first case shows the computer text is normalized before it is remembered: lower case,
  // spaces and a final "l" still give kOne. "Laptop" names computer 1 through the link but is not
  // a serial, so nothing is remembered.
  const Case cases[] = {
      {"yes here, written loosely", "a000 0000 0000 0000 000l", true, false, kOne},
      {"yes on another computer", "A0000000000000000001", true, true, std::nullopt},
      {"no here", "A0000000000000000001", false, false, std::nullopt},
      {"yes here, not a serial", "Laptop", true, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostFixture g;
    // The key uses the broker's next connection number, read before handle_ask_about; the test
    // relies on the ask taking this number as its token.
    const std::uint64_t token = g.b.broker->next_connection.load();
    auto receiver = bridge::broker::handle_ask_about(*g.b.broker, AppAsk{AppAsk::TakeFiles{c.computer, 1, 10, false}}, true);
    const std::string key = "lasting:app:" + std::to_string(token);
    g.person.approvals->lock()->questions.push_back(
        QueuedQuestion{key, host::make_question(key, "?", ""),
                       PersonQuestionKind{PersonQuestionKind::TakeFiles{c.computer, token}}, true});
    apply_answer(g.person, key, c.yes, c.elsewhere);
    EXPECT_EQ(receiver.try_receive(), (AskAnswer{c.yes, c.elsewhere}));
    auto remembered = host::load_files_from(g.person.folder);
    // Memory and file must agree in every case; when nothing is remembered the file must not exist
    // at all, not merely be empty.
    EXPECT_EQ(g.person.approvals->lock()->files_from, remembered);
    if (c.remembered) {
      EXPECT_EQ(remembered, host::FilesFrom{*c.remembered});
    } else {
      EXPECT_TRUE(remembered.empty());
      EXPECT_FALSE(std::filesystem::exists(g.person.folder / "files-from.json"));
    }
  }
}

// kOne is trusted and a files source, kTwo is only trusted, and kThree is only a files source.
// Forgetting kOne drops both of its entries, keeps kTwo's trust and kThree's entry, saves both
// files and records a "trust:" decline for kOne.
TEST_F(AnswersTest, ForgetWithdrawsTrustAndFilesOfOneComputer) {
  trust(kOne);
  files_from(kOne);
  trust(kTwo);
  files_from(kThree);
  queue("lasting:forget:" + kOne, PersonQuestionKind{PersonQuestionKind::Forget{kOne}});
  queue("lasting:forget:" + kThree, PersonQuestionKind{PersonQuestionKind::Forget{kThree}});

  apply_answer(f.person, "lasting:forget:" + kOne, true, false);
  {
    auto a = f.person.approvals->lock();
    EXPECT_EQ(a->trusted_brokers.size(), 1u);
    EXPECT_EQ(a->files_from, host::FilesFrom{kThree});
    EXPECT_TRUE(a->declined.contains("trust:" + kOne));
  }
  EXPECT_EQ(bridge::pairing::load_trusted_brokers(f.person.folder).size(), 1u);
  EXPECT_EQ(host::load_files_from(f.person.folder), host::FilesFrom{kThree});

  // Only in files_from: only files-from.json is written, nothing declined.
  std::filesystem::remove(file("trusted-brokers.json"));
  apply_answer(f.person, "lasting:forget:" + kThree, true, false);
  EXPECT_FALSE(std::filesystem::exists(file("trusted-brokers.json")));
  EXPECT_TRUE(host::load_files_from(f.person.folder).empty());
  EXPECT_FALSE(f.person.approvals->lock()->declined.contains("trust:" + kThree));
}

// With nothing to forget, the app's own question is queued under its own key, left unanswered, and
// may not be answered elsewhere.
TEST_F(AnswersTest, ForgetQuestionsWithNothingRememberedAsksTheAppsOwnQuestion) {
  auto ask = f.ask(AppAsk{AppAsk::TrustedComputers{}});
  forget_questions(f.person, ask.token);
  EXPECT_FALSE(ask.answer.try_receive().has_value()) << "no answer before the person's";
  auto a = f.person.approvals->lock();
  ASSERT_EQ(a->questions.size(), 1u);
  EXPECT_EQ(a->questions[0].key, "lasting:app:" + std::to_string(ask.token));
  EXPECT_EQ(a->questions[0].question.headline,
            "No other computer's presses count here for messages between AI sessions, and no computer is "
            "remembered for files.");
  EXPECT_FALSE(a->questions[0].may_answer_elsewhere);
}

// The questions come in serial order whatever order the computers were added in, and kOne, which
// is in both lists, gets one question. The app gets an immediate yes. The headlines use the link's
// name "Laptop" for kOne and the raw serial for kThree, which the link does not list.
TEST_F(AnswersTest, ForgetQuestionsOneQuestionPerComputerInOrder) {
  f.b.set_computers({testing_support::BrokerFixture::computer(1, "Laptop")});
  trust(kTwo);
  trust(kOne);
  files_from(kOne);
  files_from(kThree);
  auto ask = f.ask(AppAsk{AppAsk::TrustedComputers{}});
  forget_questions(f.person, ask.token);
  EXPECT_EQ(ask.answer.try_receive(), (AskAnswer{true, false}));
  EXPECT_EQ(queued_keys(), (std::vector<std::string>{"lasting:forget:" + kOne, "lasting:forget:" + kTwo,
                                                     "lasting:forget:" + kThree}));
  auto a = f.person.approvals->lock();
  EXPECT_EQ(a->questions[0].question.headline,
            "A real press on \"Laptop\" counts here for messages between AI sessions, and files from it may not "
            "bring up this window. Stop that?");
  EXPECT_EQ(a->questions[2].question.headline,
            "Files from \"" + kThree +
                "\" do not bring up this window, after a yes here before. Stop that, so that the next ones do?");
  EXPECT_EQ(a->questions[0].question.text,
            "This is for this computer. To stop it the other way, say so on that computer too.");
  EXPECT_FALSE(a->questions[0].may_answer_elsewhere);
}

// forget_computer is given the ungrouped serial and still matches the grouped keys as well as the
// pairing, decline and introduced entries; kTwo's files entry survives.
TEST_F(AnswersTest, ForgetComputerClearsEverythingAboutIt) {
  trust(kOne);
  files_from(kOne);
  files_from(kTwo);
  {
    auto a = f.person.approvals->lock();
    a->pairings[kOne] = host::PairingCandidate{"A0000000000000000001", "s", "k", "1"};
    a->declined.insert("trust:" + kOne);
    a->introduced.insert("A0000000000000000001");
  }
  forget_computer(f.person, "A0000000000000000001");
  auto a = f.person.approvals->lock();
  EXPECT_TRUE(a->trusted_brokers.empty());
  EXPECT_EQ(a->files_from, host::FilesFrom{kTwo});
  EXPECT_TRUE(a->pairings.empty());
  EXPECT_TRUE(a->declined.empty());
  EXPECT_TRUE(a->introduced.empty());
  EXPECT_EQ(host::load_files_from(f.person.folder), host::FilesFrom{kTwo});
  // The trust file is written because trust changed.
  EXPECT_TRUE(std::filesystem::exists(file("trusted-brokers.json")));
}

TEST_F(AnswersTest, ForgetComputerNeverSeenWritesNothing) {
  // Nothing matches, so neither file is created.
  forget_computer(f.person, "A0000000000000000009");
  EXPECT_FALSE(std::filesystem::exists(file("trusted-brokers.json")));
  EXPECT_FALSE(std::filesystem::exists(file("files-from.json")));
}

}  // namespace
