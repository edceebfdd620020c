/*
 * Turns one person's broker broadcast and a periodic tick into approval work. run_event_task
 * subscribes and loops on next_event_or_tick, which polls the broadcast receiver and the interval
 * in an order picked by a coin and takes whichever is ready first. A broadcast event goes through
 * handle_event, where dispatch updates the approvals and reports whether something may now wait to
 * be shown; only then does ensure_window run. Ticks and lagged notices always bring remote
 * approvals up to date and check the window, and the loop ends once the broadcast reports Closed.
 */
#include "service/event_task.h"

#include <asio/this_coro.hpp>

#include <optional>
#include <string>
#include <utility>

#include "bridge/async/interval.h"
#include "bridge/async/take_one.h"
#include "bridge/broker/sessions.h"
#include "service/answers.h"
#include "service/between.h"
#include "service/question_text.h"
#include "service/window.h"

namespace host {

namespace {

using bridge::protocol::AppAsk;
using bridge::protocol::BridgeEvent;
using bridge::protocol::Question;

/// A message waits for approval, or events were lost: launching may start
/// again, the asks elsewhere are brought up to date.
void needs_person(const Person& person) {
  person.approvals->lock()->give_up = false;
  sync_remote_approvals(person);
}

/// Answers `files_known_from` from the remembered decisions, without asking.
void answer_files_known_from(const Person& person, std::uint64_t token, const std::string& computer) {
  bool known = false;
  // grouped_serial gives nothing for a computer text it cannot group, so the app then gets a
  // negative answer rather than none; the approvals lock is a temporary held only for the lookup.
  if (auto grouped = grouped_serial(computer)) known = person.approvals->lock()->files_from.contains(*grouped);
  bridge::broker::answer_ask(*person.broker, token, known, false);
}

/// Handles one event; true when the window check follows.
bool dispatch(const Person& person, const BridgeEvent& event) {
  if (std::holds_alternative<BridgeEvent::NeedsApproval>(event.value)) {
    needs_person(person);
    return true;
  }
  // Ready and Deleted only withdraw questions for that id, which cannot bring anything new to
  // show, so the window check is skipped.
  if (const auto* e = std::get_if<BridgeEvent::Ready>(&event.value)) {
    withdraw_questions(person, e->id);
    return false;
  }
  if (const auto* e = std::get_if<BridgeEvent::Deleted>(&event.value)) {
    withdraw_questions(person, e->id);
    return false;
  }
  if (const auto* e = std::get_if<BridgeEvent::PersonAsked>(&event.value)) {
    // An Approve question is not queued here: it clears the id from declined and lifts give_up, so
    // a message declined before can be asked again. SetAuto and Resume are queued with their built
    // texts; any other kind queues nothing but still leads to a window check.
    if (const auto* approve = std::get_if<Question::Approve>(&e->question.value)) {
      auto approvals = person.approvals->lock();
      approvals->declined.erase(approve->id);
      approvals->give_up = false;
    } else if (const auto* set_auto = std::get_if<Question::SetAuto>(&e->question.value)) {
      enqueue_question(person, auto_question(set_auto->session));
    } else if (const auto* resume = std::get_if<Question::Resume>(&e->question.value)) {
      enqueue_question(person, resume_question(resume->session));
    }
    return true;
  }
  if (const auto* e = std::get_if<BridgeEvent::BetweenBrokers>(&event.value)) {
    handle_between_brokers(person, e->from.text(), e->body, e->over_internet);
    return true;
  }
  if (const auto* e = std::get_if<BridgeEvent::ComputerUnpaired>(&event.value)) {
    forget_computer(person, e->serial.text());
    return true;
  }
  if (const auto* e = std::get_if<BridgeEvent::AppAsks>(&event.value)) {
    // FilesKnownFrom is answered at once and queues nothing; TrustedComputers forgets the
    // questions under its token; every other ask is queued along with whether it may be answered
    // on another computer.
    if (const auto* known = std::get_if<AppAsk::FilesKnownFrom>(&e->what.value)) {
      answer_files_known_from(person, e->token, known->computer);
      return false;
    }
    if (std::holds_alternative<AppAsk::TrustedComputers>(e->what.value)) {
      forget_questions(person, e->token);
    } else {
      enqueue_question(person, app_ask_question(e->token, e->what, e->may_answer_elsewhere));
    }
    return true;
  }
  // The rest concerns nothing the person must answer.
  return false;
}

}  // namespace

void handle_event(HostState& host, const Person& person, const BridgeEvent& event) {
  if (dispatch(person, event)) ensure_window(host, person);
}

asio::awaitable<void> run_event_task(Person person, std::shared_ptr<HostState> host, std::chrono::milliseconds tick) {
  auto events = person.broker->events.subscribe();
  bridge::async::Interval interval(co_await asio::this_coro::executor, tick);
  for (;;) {
    // Tick runs even when no event comes, so a launch put off earlier is still made; Lagged cannot
    // replay the missed events and is treated like a message needing approval.
    EventOrTick next = co_await next_event_or_tick(events, interval);
    if (std::holds_alternative<bridge::async::Closed>(next)) co_return;
    if (std::holds_alternative<Tick>(next)) {
      sync_remote_approvals(person);
      ensure_window(*host, person);
    } else if (std::holds_alternative<bridge::async::Lagged>(next)) {
      needs_person(person);
      ensure_window(*host, person);
    } else {
      handle_event(*host, person, std::get<BridgeEvent>(next));
    }
  }
}

namespace {

std::optional<EventOrTick> poll_events(bridge::async::BroadcastReceiver<bridge::protocol::BridgeEvent>& events) {
  auto item = events.try_receive();
  if (!item) return std::nullopt;
  // Each alternative of the received item is moved into the matching EventOrTick alternative.
  return std::visit([](auto&& v) { return EventOrTick(std::move(v)); }, std::move(*item));
}

std::optional<EventOrTick> poll_tick(bridge::async::Interval& interval) {
  // The due time is read before try_tick, so the Tick records the instant as it stood when polled.
  const auto due = interval.next_due();
  if (!interval.try_tick()) return std::nullopt;
  return EventOrTick(Tick{due});
}

}  // namespace

asio::awaitable<EventOrTick> next_event_or_tick(bridge::async::BroadcastReceiver<bridge::protocol::BridgeEvent>& events,
                                                bridge::async::Interval& interval) {
  using bridge::async::Source;
  // Each Source pairs a non-blocking poll with a wait for readiness; the lambdas capture by
  // reference, so events and interval must outlive the await, as the locals of run_event_task do.
  co_return co_await bridge::async::take_one_of<EventOrTick>(
      Source{[&] { return poll_events(events); }, [&] { return events.wait_ready(); }},
      Source{[&] { return poll_tick(interval); }, [&] { return interval.wait_ready(); }}, bridge::async::fair_coin);
}

}  // namespace host
