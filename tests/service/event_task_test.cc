#include "service/event_task.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "bridge/broker/decisions.h"
#include "support/async_runtime.h"
#include "support/host_fixture.h"
#include "support/window_standin.h"

namespace {

using bridge::broker::AskAnswer;
using bridge::protocol::AppAsk;
using bridge::protocol::BridgeEvent;
using host::handle_event;
using testing_support::HostFixture;
using testing_support::WindowStandIn;

class EventTaskTest : public ::testing::Test {
 protected:
  /// Hands every event the broker announced since the last call to the
  /// event handling, as the task does.
  void deliver() {
    // Events are handed over in the order the broker sent them, each once.
    for (const auto& e : f.b.take_events()) handle_event(*f.host, f.person, e);
  }
  // Counts every launch attempt, failed ones included.
  std::size_t starts() { return f.launcher.starts().size(); }
  /// The window launched last connected and closed again.
  void window_gone() { f.person.approvals->lock()->window = host::WindowState{}; }

  HostFixture f;
};

// Two requests for automatic delivery make two events, but both map to the key "lasting:auto:a",
// so one question is queued.
TEST_F(EventTaskTest, AskingTwiceForAutomaticDeliveryQueuesOneQuestion) {
  f.b.add_session("a", bridge::records::Tool::Claude, false);
  ASSERT_TRUE(bridge::broker::handle_set_auto_on(*f.b.broker, "a").has_value());
  ASSERT_TRUE(bridge::broker::handle_set_auto_on(*f.b.broker, "a").has_value());
  deliver();
  {
    auto a = f.person.approvals->lock();
    ASSERT_EQ(a->questions.size(), 1u);
    EXPECT_EQ(a->questions[0].key, "lasting:auto:a");
    EXPECT_EQ(a->questions[0].question.headline,
              "Let messages to session \"a\" reach it from now on without asking you?");
    EXPECT_EQ(a->questions[0].question.text, "If you did not ask for this just now, say not now.");
    EXPECT_TRUE(a->questions[0].may_answer_elsewhere);
  }
  ASSERT_EQ(starts(), 1u);
  EXPECT_EQ(f.launcher.starts()[0].flags & 1, 1u) << "a person question needs the window's own desktop";

  // The person's yes in the window turns it on.
  WindowStandIn w(f.person);
  // The window returns the key of what it answered, and the yes turns on the session's automatic
  // delivery.
  EXPECT_EQ(w.answer_next(true), "lasting:auto:a");
  EXPECT_TRUE(f.b.broker->state.lock()->sessions.at("a").auto_delivery);
}

// The computer text is checked against the remembered set without asking the person: the lowercase
// form with a letter l as the last character still matches, while a different number or a name
// does not.
TEST_F(EventTaskTest, FilesKnownFromIsAnsweredAtOnceWithoutAWindow) {
  f.person.approvals->lock()->files_from.insert("A000-0000-0000-0000-0001");
  struct Case {
    const char* computer;
    bool known;
  };
  for (const auto& c : {Case{"a000-0000-0000-0000-000l", true}, Case{"A0000000000000000002", false},
                        Case{"Laptop", false}}) {
    SCOPED_TRACE(c.computer);
    auto ask = f.ask(AppAsk{AppAsk::FilesKnownFrom{c.computer}}, true);
    deliver();
    EXPECT_EQ(ask.answer.try_receive(), (AskAnswer{c.known, false}));
  }
  EXPECT_EQ(starts(), 0u);
  EXPECT_TRUE(f.person.approvals->lock()->questions.empty());
}

TEST_F(EventTaskTest, AppAsksBecomeQuestions) {
  auto sharing = f.ask(AppAsk{AppAsk::Sharing{}}, true);
  auto trusted = f.ask(AppAsk{AppAsk::TrustedComputers{}}, true);
  deliver();
  auto a = f.person.approvals->lock();
  ASSERT_EQ(a->questions.size(), 2u);
  // Keys end in the ask's token, so two app asks never share a question.
  EXPECT_EQ(a->questions[0].key, "lasting:app:" + std::to_string(sharing.token));
  EXPECT_TRUE(a->questions[0].may_answer_elsewhere);
  EXPECT_EQ(a->questions[1].key, "lasting:app:" + std::to_string(trusted.token));
  EXPECT_FALSE(a->questions[1].may_answer_elsewhere) << "nothing remembered: the app's own question, here only";
}

// Each new message that needs approval tries again after a refused launch;
// the same refusal again leaves no second notice.
TEST_F(EventTaskTest, ANewMessageThatNeedsApprovalStartsAWindowAfterAFailure) {
  // The launcher fails its first two starts.
  f.launcher.script({testing_support::LauncherStandIn::failed(), testing_support::LauncherStandIn::failed()});
  auto needs_approval = [&](std::uint64_t seq) {
    f.add_waiting(seq);
    f.b.broker->events.send(BridgeEvent{BridgeEvent::NeedsApproval{HostFixture::id(seq), "bob", "alice", "", false,
                                                                   false, false}});
    deliver();
  };
  needs_approval(1);
  ASSERT_EQ(starts(), 1u);
  // A failed launch sets `give_up`.
  EXPECT_TRUE(f.person.approvals->lock()->give_up);

  needs_approval(2);
  // A new message needing approval tries a launch even while `give_up` is set.
  EXPECT_EQ(starts(), 2u);
  EXPECT_TRUE(f.person.approvals->lock()->give_up);
  // The second failure adds no second notice.
  EXPECT_EQ(f.notice_count(), 1u);

  needs_approval(3);
  EXPECT_EQ(starts(), 3u);
  // The third launch does not fail, and `give_up` is cleared.
  EXPECT_FALSE(f.person.approvals->lock()->give_up);
}

// Declined in the window, the message is no longer offered; `handle_approve` returns it to
// waiting, which starts a window.
TEST_F(EventTaskTest, AskingTheAppToApproveAgainBringsADeclinedMessageBack) {
  const auto id = f.add_waiting(1);
  WindowStandIn w(f.person);
  EXPECT_EQ(w.answer_next(false), id);
  EXPECT_FALSE(w.answer_next(false).has_value()) << "declined: nothing to show";

  ASSERT_TRUE(bridge::broker::handle_approve(*f.b.broker, id).has_value());
  deliver();
  EXPECT_EQ(starts(), 1u);
  EXPECT_EQ(w.answer_next(true), id);
  // The yes in the window moves the inbox message to `Ready`.
  EXPECT_EQ(f.b.broker->state.lock()->inbox.at(id).state, bridge::records::MessageState::Ready);
}

TEST_F(EventTaskTest, HeldOutgoingMessageApprovedFromTheControlApp) {
  const auto id = f.add_held_outgoing(1);
  ASSERT_TRUE(bridge::broker::handle_approve(*f.b.broker, id).has_value());
  deliver();
  ASSERT_EQ(starts(), 1u);
  // Flag bit 0 is clear: unlike a person question, a message needs no window desktop of its own.
  EXPECT_EQ(f.launcher.starts()[0].flags & 1, 0u) << "a message is shown on the normal desktop";
  WindowStandIn w(f.person);
  EXPECT_EQ(w.answer_next(true), id);
  auto state = f.b.broker->state.lock();
  // The yes clears the wait and records the person's approval on the outbox entry.
  EXPECT_FALSE(state->outbox.at(id).message.waiting_for_person);
  EXPECT_TRUE(state->outbox.at(id).person_approved);
}

TEST_F(EventTaskTest, ReadyStartsNoWindow) {
  const auto id = f.add_waiting(1);
  // `approve` makes the message ready directly, so the event that follows needs no window.
  ASSERT_TRUE(bridge::broker::approve(*f.b.broker, id).has_value());
  deliver();
  EXPECT_EQ(starts(), 0u);
  EXPECT_FALSE(WindowStandIn(f.person).answer_next(true).has_value()) << "no longer waiting, no longer offered";
}

TEST_F(EventTaskTest, ComputerUnpairedForgetsIt) {
  f.person.approvals->lock()->files_from.insert("A000-0000-0000-0000-0001");
  // Unpairing empties the remembered set.
  f.b.broker->events.send(BridgeEvent{BridgeEvent::ComputerUnpaired{testing_support::BrokerFixture::serial(1)}});
  deliver();
  EXPECT_TRUE(f.person.approvals->lock()->files_from.empty());
}

// The task itself on a one-thread runtime stepped by hand.
TEST_F(EventTaskTest, ALagIsTreatedAsAMessageThatNeedsApproval) {
  // `poll` runs only work that is ready and returns, so each step below runs the task until it
  // waits again.
  asio::io_context io;
  asio::co_spawn(asio::make_strand(io), host::run_event_task(f.person, f.host, std::chrono::hours(1)),
                 asio::detached);
  io.poll();
  EXPECT_EQ(starts(), 0u) << "the first tick finds nothing to show";

  f.add_waiting(1);
  f.person.approvals->lock()->give_up = true;
  // Sending more events than `kEventCapacity` makes the task's subscription lag, and a lag is
  // handled like a message needing approval: the waiting message starts a window and `give_up` is
  // cleared.
  for (std::size_t i = 0; i < bridge::broker::kEventCapacity + 10; ++i) {
    f.b.broker->events.send(BridgeEvent{BridgeEvent::SessionsChanged{}});
  }
  // Asio needs `restart` before the context is polled again after an earlier poll returned.
  io.restart();
  io.poll();
  EXPECT_EQ(starts(), 1u);
  EXPECT_FALSE(f.person.approvals->lock()->give_up);
}

TEST_F(EventTaskTest, TheTickStartsAWindowThatWasPutOff) {
  asio::io_context io;
  f.add_waiting(1);
  // Without a login session the launch is put off.
  f.person.approvals->lock()->session.reset();
  asio::co_spawn(asio::make_strand(io),
                 host::run_event_task(f.person, f.host, std::chrono::milliseconds(20)), asio::detached);
  io.poll();
  EXPECT_EQ(starts(), 0u) << "the login session is not known yet";
  f.person.approvals->lock()->session = HostFixture::kSession;
  io.restart();
  // With a 20 ms interval, 200 ms gives several ticks; the first one after the session is set
  // starts the window, and the later ones start no second one.
  io.run_for(std::chrono::milliseconds(200));
  EXPECT_EQ(starts(), 1u);
}

}  // namespace

// ---------------------------------------------------------------------------
// The task's wait between its two sources

namespace host {
namespace {

using bridge::protocol::BridgeEvent;

using bridge::async::BroadcastSender;
using bridge::async::Interval;
using bridge::async::testing::Runtime;
using namespace std::chrono_literals;

// A `Ready` event with the given id, compared by value below.
BridgeEvent ready_event(std::string id) { return BridgeEvent{BridgeEvent::Ready{std::move(id), "a"}}; }

// One event and one due tick come back once each, index 0 and index 3 in either order; the third
// call waits for the event the timer sends after 20 ms.
TEST(NextEventOrTick, TakesWhatComesAndLeavesTheRest) {
  Runtime rt;
  auto kinds = rt.run([]() -> asio::awaitable<std::vector<std::size_t>> {
    BroadcastSender<BridgeEvent> sender(4);
    auto events = sender.subscribe();
    Interval interval(co_await asio::this_coro::executor, 1h);
    std::vector<std::size_t> got;
    // The first tick is due at once; an event is there too. Each is taken
    // once, in either order; then nothing is ready until the next event.
    sender.send(ready_event("1"));
    got.push_back((co_await next_event_or_tick(events, interval)).index());
    got.push_back((co_await next_event_or_tick(events, interval)).index());
    // Nothing ready: the wait ends when an event comes.
    asio::steady_timer later(co_await asio::this_coro::executor, 20ms);
    later.async_wait([&](std::error_code) { sender.send(ready_event("2")); });
    auto next = co_await next_event_or_tick(events, interval);
    got.push_back(next.index());
    co_return got;
  }());
  ASSERT_TRUE(kinds);
  EXPECT_EQ(std::multiset<std::size_t>((*kinds).begin(), (*kinds).begin() + 2), (std::multiset<std::size_t>{0, 3}));
  EXPECT_EQ((*kinds)[2], 0u);
}

// With room for two, the first of three events is pushed out: the reader sees `Lagged{1}`, events
// 1 and 2, then `Closed` after the only sender is reset.
TEST(NextEventOrTick, ReportsLagAndClose) {
  Runtime rt;
  auto results = rt.run([]() -> asio::awaitable<std::vector<EventOrTick>> {
    std::optional<BroadcastSender<BridgeEvent>> sender(std::in_place, 2);
    auto events = sender->subscribe();
    Interval interval(co_await asio::this_coro::executor, 1h);
    // Takes the immediate first tick so the next is an hour away.
    interval.try_tick();  // no tick due for an hour
    for (int i = 0; i < 3; ++i) sender->send(ready_event(std::to_string(i)));
    sender.reset();
    std::vector<EventOrTick> got;
    for (int i = 0; i < 4; ++i) got.push_back(co_await next_event_or_tick(events, interval));
    co_return got;
  }());
  ASSERT_TRUE(results);
  const std::vector<EventOrTick> expected = {bridge::async::Lagged{1}, ready_event("1"), ready_event("2"),
                                             bridge::async::Closed{}};
  EXPECT_EQ(*results, expected);
}

// When both sources are ready, each is taken first about half the time.
TEST(NextEventOrTick, BothReadyEitherMayComeFirst) {
  // A single thread, so which source comes first depends only on the choice inside
  // `next_event_or_tick`.
  Runtime rt(1);
  auto firsts = rt.run([]() -> asio::awaitable<std::vector<std::size_t>> {
    BroadcastSender<BridgeEvent> sender(4);
    auto events = sender.subscribe();
    std::vector<std::size_t> got;
    for (int i = 0; i < 64; ++i) {
      // A new interval each round is due at once, together with the event just sent.
      Interval interval(co_await asio::this_coro::executor, 1h);  // due at once
      sender.send(ready_event("x"));
      got.push_back((co_await next_event_or_tick(events, interval)).index());
      co_await next_event_or_tick(events, interval);  // the other one
    }
    co_return got;
  }());
  ASSERT_TRUE(firsts);
  const auto events_first = std::count(firsts->begin(), firsts->end(), 0u);
  // A fair choice would fail these bounds only if all 64 rounds went the same way, with
  // probability 2 in 2^64.
  EXPECT_GT(events_first, 0);
  EXPECT_LT(events_first, 64);
}

}  // namespace
}  // namespace host
