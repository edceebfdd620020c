/*
 * Tests the person's question queue and the pieces around it. enqueue_question appends by key up
 * to 16 questions, clears give_up, and wakes a window only when it runs or is starting on the
 * normal desktop; the question builders give each kind its key, its headline and whether it may be
 * answered elsewhere. ask_person makes a real ask through the broker and takes its token from the
 * AppAsks event, so a full queue's refusal can be seen on the app's receiver. Other tests check
 * that loading starts from the saved decisions only, and that copies of a Person share one state.
 */
#include "service/person.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/async/oneshot.h"
#include "bridge/broker/sessions.h"
#include "platform/fs.h"
#include "service/question_text.h"
#include "support/person_fixture.h"

namespace host {
namespace {

using bridge::broker::AskAnswer;
using bridge::protocol::AppAsk;
using testing_support::PersonFixture;

// A control app's ask put to the person through the broker: the token it
// was announced under and where its answer arrives.
struct WaitingAsk {
  // Stays 0 when no AppAsks event was seen, which ask_person reports as a failure.
  std::uint64_t token = 0;
  bridge::async::OneshotReceiver<AskAnswer> answer;
};

// Keeps the token of the last AppAsks event the ask emitted; any other events are ignored.
WaitingAsk ask_person(PersonFixture& f, AppAsk what) {
  auto answer = bridge::broker::handle_ask_about(*f.broker, std::move(what), false);
  std::uint64_t token = 0;
  for (const auto& e : f.take_events()) {
    if (const auto* asks = std::get_if<bridge::protocol::BridgeEvent::AppAsks>(&e.value)) token = asks->token;
  }
  EXPECT_NE(token, 0u);
  return WaitingAsk{token, std::move(answer)};
}

std::vector<std::string> keys(const Approvals& approvals) {
  std::vector<std::string> out;
  for (const auto& q : approvals.questions) out.push_back(q.key);
  return out;
}

// give_up is set first to show that queuing clears it; with no window running, nothing is woken.
TEST(EnqueueQuestion, AppendsAndClearsGiveUpWithoutWakingWhenNoWindowRuns) {
  PersonFixture f;
  f.approvals()->give_up = true;
  enqueue_question(*f.person, auto_question("a"));
  enqueue_question(*f.person, resume_question("b"));
  {
    auto a = f.approvals();
    EXPECT_EQ(keys(*a), (std::vector<std::string>{"lasting:auto:a", "lasting:resume:b"}));
    EXPECT_FALSE(a->give_up);
  }
  EXPECT_FALSE(f.person->wake->try_take());
}

// The same key queued twice keeps the first, whatever the second says.
TEST(EnqueueQuestion, SameKeyIsDroppedSilently) {
  PersonFixture f;
  enqueue_question(*f.person, auto_question("a"));
  auto again = auto_question("a");
  again.question.headline = "another text";
  f.approvals()->give_up = true;
  // give_up is set only after the first enqueue, so finding it still true shows the duplicate did
  // not clear it.
  enqueue_question(*f.person, again);
  auto a = f.approvals();
  ASSERT_EQ(a->questions.size(), 1u);
  EXPECT_EQ(a->questions.front(), auto_question("a"));
  EXPECT_TRUE(a->give_up);  // a dropped question changes nothing
}

// The 17th question is dropped; only a control app's ask learns of it,
// through an immediate no that was not given elsewhere.
TEST(EnqueueQuestion, FullQueueAnswersAppAsksNoAtOnce) {
  PersonFixture f;
  for (int i = 0; i < 16; ++i) enqueue_question(*f.person, auto_question("s" + std::to_string(i)));
  ASSERT_EQ(f.approvals()->questions.size(), 16u);

  // Only the first two asks are put into the full queue; the third shows that refusing them leaves
  // an ask that was never queued open.
  auto app = ask_person(f, AppAsk{AppAsk::Sharing{}});
  auto files = ask_person(f, AppAsk{AppAsk::TakeFiles{"PC-2", 1, 10, false}});
  auto untouched = ask_person(f, AppAsk{AppAsk::Files{}});
  enqueue_question(*f.person, app_ask_question(app.token, AppAsk{AppAsk::Sharing{}}, false));
  // take_files is refused the same way, and both refusals carry elsewhere false, whatever flag
  // app_ask_question got.
  enqueue_question(*f.person, app_ask_question(files.token, AppAsk{AppAsk::TakeFiles{"PC-2", 1, 10, false}}, true));
  enqueue_question(*f.person, resume_question("late"));

  EXPECT_EQ(app.answer.try_receive(), (AskAnswer{false, false}));
  EXPECT_EQ(files.answer.try_receive(), (AskAnswer{false, false}));
  EXPECT_EQ(untouched.answer.try_receive(), std::nullopt);
  EXPECT_FALSE(untouched.answer.closed());
  auto a = f.approvals();
  EXPECT_EQ(a->questions.size(), 16u);
  EXPECT_FALSE(has_question(a->questions, "lasting:resume:late"));
}

// A person question is shown only on the window's own desktop: a window
// running, or being started, on the normal desktop is told to end.
TEST(EnqueueQuestion, WakesOnlyAWindowOnTheNormalDesktop) {
  // No window is never woken; a connected or starting window is woken when it is not on its own
  // desktop and left alone when it is. In every case the question is queued, give_up is cleared
  // and the window state is unchanged.
  struct Case {
    WindowState window;
    bool own_desktop;
    bool woken;
  };
  const std::vector<Case> cases = {
      {{WindowState::None{}}, false, false},
      {{WindowState::Connected{}}, false, true},
      {{WindowState::Launching{PersonFixture::kSteadyStartMs}}, false, true},
      {{WindowState::Connected{}}, true, false},
      {{WindowState::Launching{PersonFixture::kSteadyStartMs}}, true, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    PersonFixture f;
    {
      auto a = f.approvals();
      a->window = cases[i].window;
      a->own_desktop = cases[i].own_desktop;
      a->give_up = true;
    }
    enqueue_question(*f.person, auto_question("a"));
    EXPECT_EQ(f.person->wake->try_take(), cases[i].woken);
    auto a = f.approvals();
    EXPECT_EQ(a->questions.size(), 1u);
    EXPECT_FALSE(a->give_up);
    EXPECT_EQ(a->window, cases[i].window);
  }
}

// The third argument shows up as may_answer_elsewhere: true here gives true, and the take_files
// case below passes false and gets false.
TEST(AppAskQuestion, KeyHeadlineHintAndKind) {
  auto q = app_ask_question(42, AppAsk{AppAsk::ScreenView{"PC-2"}}, true);
  EXPECT_EQ(q.key, "lasting:app:42");
  EXPECT_EQ(q.question, make_question("lasting:app:42", "Let \"PC-2\" see everything on this computer's screens?",
                                      "If you did not ask for this just now, say not now."));
  EXPECT_EQ(q.kind, (PersonQuestionKind{PersonQuestionKind::AppAsk{42}}));
  EXPECT_TRUE(q.may_answer_elsewhere);

  // take_files keeps the computer as the app named it; only the headline
  // shows it cleaned.
  auto files = app_ask_question(18446744073709551615ULL, AppAsk{AppAsk::TakeFiles{"pc 2!", 1, 1536, false}}, false);
  EXPECT_EQ(files.key, "lasting:app:18446744073709551615");
  EXPECT_EQ(files.question.id, files.key);
  EXPECT_EQ(files.question.headline, "Take 1 file, 1536 bytes, from \"pc 2_\"?");
  EXPECT_EQ(files.kind, (PersonQuestionKind{PersonQuestionKind::TakeFiles{"pc 2!", 18446744073709551615ULL}}));
  EXPECT_FALSE(files.may_answer_elsewhere);
}

TEST(SessionQuestions, KeysHeadlinesAndKinds) {
  auto on = auto_question("a b");
  // The session name goes into the key unchanged, space included.
  EXPECT_EQ(on.key, "lasting:auto:a b");
  EXPECT_EQ(on.question, make_question("lasting:auto:a b",
                                       "Let messages to session \"a b\" reach it from now on without asking you?",
                                       std::string(kOwnQuestionHint)));
  EXPECT_EQ(on.kind, (PersonQuestionKind{PersonQuestionKind::SetAuto{"a b"}}));
  EXPECT_TRUE(on.may_answer_elsewhere);

  auto go_on = resume_question("a");
  EXPECT_EQ(go_on.key, "lasting:resume:a");
  EXPECT_EQ(go_on.question.headline,
            "Session \"a\" was stopped for going back and forth too long. Let it go on?");
  EXPECT_EQ(go_on.kind, (PersonQuestionKind{PersonQuestionKind::Resume{"a"}}));
  EXPECT_TRUE(go_on.may_answer_elsewhere);
}

// A person starts with nothing but the lasting decisions from the folder.
TEST(LoadApprovals, ReadsTrustedBrokersAndFilesFrom) {
  // Saves both files into a temporary folder and loads a fresh Approvals, where every other field
  // starts empty or false; a folder that does not exist gives empty lists, not an error.
  testing_support::TempDir dir;
  bridge::pairing::TrustedBrokers trusted{{"AAAA-BBBB-CCCC-DDDD-EEEE", {std::string(64, 'a'), std::string(64, 'b')}}};
  ASSERT_TRUE(bridge::pairing::save_trusted_brokers(trusted, dir.path()));
  save_files_from({"AAAA-BBBB-CCCC-DDDD-EEEE"}, dir.path());

  auto a = load_approvals(dir.path());
  EXPECT_EQ(a.trusted_brokers, trusted);
  EXPECT_EQ(a.files_from, FilesFrom{"AAAA-BBBB-CCCC-DDDD-EEEE"});
  EXPECT_TRUE(a.questions.empty());
  EXPECT_TRUE(a.window.is_none());
  EXPECT_EQ(a.session, std::nullopt);
  EXPECT_FALSE(a.give_up || a.own_desktop || a.always_own_desktop);

  auto empty = load_approvals(dir / "nobody");
  EXPECT_TRUE(empty.trusted_brokers.empty());
  EXPECT_TRUE(empty.files_from.empty());
}

// Copies of a person share its parts.
TEST(MakePerson, CopiesShareEverything) {
  PersonFixture f;
  // The copy shares the queue, the wake signal and the connection permits, so each action on it
  // shows on the original.
  Person copy = *f.person;
  enqueue_question(copy, auto_question("a"));
  EXPECT_EQ(f.approvals()->questions.size(), 1u);
  copy.wake->notify();
  EXPECT_TRUE(f.person->wake->try_take());
  // The permit is held until the end of the test, which keeps one fewer permit available.
  auto permit = copy.connections.try_acquire();
  EXPECT_EQ(f.person->connections.available(), kConnectionPermits - 1);
  EXPECT_EQ(copy.approval_keys, f.person->approval_keys);
}

}  // namespace
}  // namespace host
