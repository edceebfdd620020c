// The control app's listings and the person's decisions. Requests that only
// ask the person change nothing here: they announce the question and answer
// `asked_person`; once the person said yes the host calls the follow-up
// (`approve`, `resume`, `set_auto`).

#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "bridge/broker/decisions.h"
#include "bridge/broker/link.h"
#include "bridge/store/store.h"

namespace bridge::broker {

namespace {

// Only announces the question; called under the state lock, so the event keeps its place among the
// events of changes.
void ask_person(BrokerState& state, protocol::Question question) {
  state.events.send(BridgeEvent{BridgeEvent::PersonAsked{std::move(question)}});
}

// Takes entries in seq order while their bodies fit the budget; the first
// always fits. `more` tells that entries were left.
template <class T, class Body>
std::pair<std::vector<T>, bool> take_page(std::vector<const T*> picked, std::uint64_t budget, Body body_of) {
  // Sorting by seq gives the page the same acceptance order that list_inbox walks.
  std::sort(picked.begin(), picked.end(), [](const T* a, const T* b) { return a->seq < b->seq; });
  std::vector<T> entries;
  std::uint64_t sum = 0;
  for (const T* e : picked) {
    // The budget counts body bytes only, and the first entry is taken whatever its size: with
    // budget 100 and bodies of 80 and 30, the first is taken, the sum 110 then exceeds the budget
    // and `more` is set.
    sum += body_of(*e).size();
    if (!entries.empty() && sum > budget) return {std::move(entries), true};
    entries.push_back(*e);
  }
  return {std::move(entries), false};
}

// Erases the session's loop-guard track, clearing a stop; it does not save.
void remove_track(BrokerState& state, const std::string& session) { state.guard.tracks.erase(session); }

}  // namespace

protocol::Reply::Inbox list_inbox(const BrokerState& state, const std::optional<std::string>& session,
                                  std::uint64_t after, std::uint64_t budget) {
  // The keys are in acceptance order, so the walk starts at the first seq
  // after `after` and stops once the budget is spent.
  const InboxTable::Keys& keys = session ? state.inbox.of_session(*session).all : state.inbox.by_seq();
  protocol::Reply::Inbox page;
  std::uint64_t sum = 0;
  // after + 1 would wrap to 0 at the u64 ceiling and list everything, so that case starts at the
  // end and gives an empty page.
  auto it = after == std::numeric_limits<std::uint64_t>::max() ? keys.end() : keys.lower_bound({after + 1, {}});
  for (; it != keys.end(); ++it) {
    const records::InboxEntry& e = state.inbox.at(it->second);
    sum += e.body.size();
    // Same rule as take_page: the first entry always fits, and a later one that pushes the sum
    // over the budget ends the page with `more`.
    if (!page.entries.empty() && sum > budget) {
      page.more = true;
      break;
    }
    page.entries.push_back(e);
  }
  return page;
}

protocol::Reply::Inbox handle_inbox(Broker& broker, const std::optional<std::string>& session, std::uint64_t after,
                                    std::uint64_t budget) {
  // The lock is held only while the page is built; the entries go out as copies.
  auto state = broker.state.lock();
  return list_inbox(*state, session, after, budget);
}

protocol::Reply::Outbox list_outbox(const BrokerState& state, std::uint64_t after, std::uint64_t budget) {
  // The outbox has no seq index here, so every entry past `after` is gathered and take_page sorts
  // them.
  std::vector<const records::OutgoingMessage*> picked;
  for (const auto& [id, entry] : state.outbox) {
    if (entry.message.seq > after) picked.push_back(&entry.message);
  }
  auto [entries, more] = take_page(std::move(picked), budget,
                                   [](const records::OutgoingMessage& m) -> const std::string& { return m.body; });
  return protocol::Reply::Outbox{std::move(entries), more};
}

protocol::Reply::Outbox handle_outbox(Broker& broker, std::uint64_t after, std::uint64_t budget) {
  auto state = broker.state.lock();
  return list_outbox(*state, after, budget);
}

std::vector<records::InboxEntry> inbox_of_session(Broker& broker, const std::optional<std::string>& session) {
  auto state = broker.state.lock();
  // With no budget limit and after 0, every entry with a seq above 0 comes back in one page, never
  // split.
  return list_inbox(*state, session, 0, std::numeric_limits<std::uint64_t>::max()).entries;
}

std::expected<Decision, RefusalCode> handle_approve(Broker& broker, const std::string& id) {
  auto state = broker.state.lock();
  // An id found in the outbox is asked about as outgoing, before the inbox is checked.
  if (auto out = state->outbox.find(id); out != state->outbox.end()) {
    // Only a message still held for the person can be approved; anything else is refused without
    // asking.
    if (!out->second.message.waiting_for_person) return std::unexpected(RefusalCode::WrongState);
    ask_person(*state, protocol::Question{protocol::Question::Approve{id, out->second.message.from_session}});
    return Decision::AskedPerson;
  }
  if (auto in = state->inbox.find(id); in != state->inbox.end()) {
    if (in->second.state != records::MessageState::Waiting) return std::unexpected(RefusalCode::WrongState);
    ask_person(*state, protocol::Question{protocol::Question::Approve{id, in->second.session}});
    return Decision::AskedPerson;
  }
  return std::unexpected(RefusalCode::NoSuchMessage);
}

std::expected<Decision, RefusalCode> handle_resume(Broker& broker, const std::string& session) {
  auto state = broker.state.lock();
  if (!state->sessions.contains(session)) return std::unexpected(RefusalCode::NoSuchSession);
  auto track = state->guard.tracks.find(session);
  // A missing track counts as not stopped.
  const bool stopped = track != state->guard.tracks.end() && track->second.stopped;
  const bool held = std::ranges::any_of(state->inbox.of_session(session).all, [&](const InboxTable::Key& key) {
    const auto& e = state->inbox.at(key.second);
    return e.held && e.state == records::MessageState::Waiting;
  });
  // A walled broker always asks, even with nothing stopped or held.
  if (stopped || held || state->walled) {
    ask_person(*state, protocol::Question{protocol::Question::Resume{session}});
    return Decision::AskedPerson;
  }
  // A standalone broker with nothing stopped or held: nothing to ask about.
  remove_track(*state, session);
  // The save's result is not checked; the track is gone in memory either way.
  save(*state);
  return Decision::Done;
}

std::expected<Decision, RefusalCode> handle_set_auto_on(Broker& broker, const std::string& session) {
  auto state = broker.state.lock();
  auto it = state->sessions.find(session);
  if (it == state->sessions.end()) return std::unexpected(RefusalCode::NoSuchSession);
  // Already on: done without asking the person.
  if (it->second.auto_delivery) return Decision::Done;
  ask_person(*state, protocol::Question{protocol::Question::SetAuto{session}});
  return Decision::AskedPerson;
}

std::expected<void, RefusalCode> set_auto(Broker& broker, const std::string& session, bool on) {
  auto state = broker.state.lock();
  auto it = state->sessions.find(session);
  if (it == state->sessions.end()) return std::unexpected(RefusalCode::NoSuchSession);
  // Messages already held keep their state: the flag rules later arrivals.
  it->second.auto_delivery = on;
  // A failed save leaves the flag changed in memory only.
  save(*state);
  state->events.send(BridgeEvent{BridgeEvent::SessionsChanged{}});
  return {};
}

std::expected<void, RefusalCode> handle_delete(Broker& broker, const std::string& id) {
  auto state = broker.state.lock();
  const std::uint64_t now_ms = broker.clock.now_ms();
  auto it = state->inbox.find(id);
  if (it == state->inbox.end()) return std::unexpected(RefusalCode::NoSuchMessage);
  // A second delete of the same id is refused rather than rewritten.
  if (it->second.state == records::MessageState::Deleted) return std::unexpected(RefusalCode::WrongState);
  // The entry stays deleted in memory even when its file keeps the old state.
  const store::Result<void> written = state->inbox.change(id, [&](records::InboxEntry& e) {
    e.state = records::MessageState::Deleted;
    e.held = false;
    // The body goes with the delete; only the record of the message stays.
    e.body.clear();
    e.changed_at_ms = now_ms;
    return store::write_inbox_entry(state->store, e);
  });
  if (!written) {
    // The failure is told with this id's inbox file, and the caller gets Failed.
    tell_store_failure(*state, StoreOperation::Delete, store::message_file(state->store, "inbox", id),
                       written.error());
    return std::unexpected(RefusalCode::Failed);
  }
  // Sent only when the file write succeeded.
  state->events.send(BridgeEvent{BridgeEvent::Deleted{id, it->second.session}});
  return {};
}

std::expected<void, RefusalCode> handle_delete_outgoing(Broker& broker, const std::string& id) {
  auto state = broker.state.lock();
  if (!state->outbox.contains(id)) return std::unexpected(RefusalCode::NoSuchMessage);
  drop_outgoing(*state, id, records::DropReason::RemovedByPerson, broker.clock.now_ms());
  return {};
}

std::expected<void, RefusalCode> approve(Broker& broker, const std::string& id) {
  // The result is filled inside the locked block so the wake below runs after the lock is
  // released, on every path, refusals included.
  std::expected<void, RefusalCode> result;
  {
    auto state = broker.state.lock();
    const std::uint64_t now_ms = broker.clock.now_ms();
    // Unlike handle_approve, the inbox is looked at first here.
    if (auto in = state->inbox.find(id); in != state->inbox.end()) {
      const records::InboxEntry& e = in->second;
      if (e.state != records::MessageState::Waiting) {
        result = std::unexpected(RefusalCode::WrongState);
      } else {
        const bool written = state->inbox.change(id, [&](records::InboxEntry& ready) {
          ready.state = records::MessageState::Ready;
          ready.approved = true;
          ready.held = false;
          ready.changed_at_ms = now_ms;
          return store::write_inbox_entry(state->store, ready).has_value();
        });
        if (!written) {
          result = std::unexpected(RefusalCode::Failed);
        } else {
          // The person let this conversation go on: both local ends start
          // counting again.
          remove_track(*state, e.session);
          // When `here` is set, the sending session's track is cleared too.
          if (e.here) remove_track(*state, e.from_session);
          save(*state);
          state->events.send(BridgeEvent{BridgeEvent::Ready{id, e.session}});
        }
      }
    } else if (auto out = state->outbox.find(id); out != state->outbox.end()) {
      auto& entry = out->second;
      if (!entry.message.waiting_for_person) {
        result = std::unexpected(RefusalCode::WrongState);
      } else {
        // The release is written from a copy first; memory changes only after the file has it, so
        // a failed write leaves the message held.
        records::OutgoingMessage released = entry.message;
        released.waiting_for_person = false;
        if (!store::write_outgoing(state->store, released)) {
          result = std::unexpected(RefusalCode::Failed);
        } else {
          // Sent at the next round as if never sent, and never held again.
          entry.message = std::move(released);
          entry.person_approved = true;
          entry.last_sent_ms.reset();
          remove_track(*state, entry.message.from_session);
          save(*state);
          state->events.send(BridgeEvent{BridgeEvent::SessionsChanged{}});
        }
      }
    } else {
      result = std::unexpected(RefusalCode::NoSuchMessage);
    }
  }
  broker.wake.notify();
  return result;
}

std::expected<void, RefusalCode> resume(Broker& broker, const std::string& session) {
  auto state = broker.state.lock();
  const std::uint64_t now_ms = broker.clock.now_ms();
  auto it = state->sessions.find(session);
  if (it == state->sessions.end()) return std::unexpected(RefusalCode::NoSuchSession);
  // Read once: every release below follows the flag as it is now.
  const bool auto_on = it->second.auto_delivery;
  // The track goes and is saved before any message is released.
  remove_track(*state, session);
  save(*state);
  // Messages that wait because of where they came from keep waiting. The
  // others are released in id order.
  std::vector<std::string> released;
  for (const auto& [seq, id] : state->inbox.of_session(session).all) {
    const records::InboxEntry& e = state->inbox.at(id);
    // Only messages held by the loop guard (held, waiting, no origin flag) are released; flagged
    // ones still need approve.
    if (e.held && e.state == records::MessageState::Waiting && !has_origin_flag(e)) released.push_back(id);
  }
  // Ids sort as strings, so the release order is lexical, not by seq.
  std::ranges::sort(released);
  for (const auto& id : released) {
    state->inbox.change(id, [&](records::InboxEntry& e) {
      e.held = false;
      // With auto delivery off a released message stays Waiting, no longer held, and no Ready
      // event is sent.
      if (auto_on) {
        e.state = records::MessageState::Ready;
        e.changed_at_ms = now_ms;
      }
      (void)store::write_inbox_entry(state->store, e);
    });
    if (auto_on) state->events.send(BridgeEvent{BridgeEvent::Ready{id, session}});
  }
  // SessionsChanged is sent even when nothing was released.
  state->events.send(BridgeEvent{BridgeEvent::SessionsChanged{}});
  return {};
}

}  // namespace bridge::broker
