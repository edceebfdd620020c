// The broker's tick: every tick period it expires what has grown old
// (`maintain`), and on every tick or wake-up it prepares the frames for other
// computers (`outbox_round`) under the state lock and hands them to the link
// port outside it. A round sends at most 16 messages and is repeated at once
// until it yields nothing, so the lock is never held for long.

#include <algorithm>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bridge/async/interval.h"
#include "bridge/broker/tick.h"
#include "bridge/broker/link.h"
#include "bridge/broker/send.h"
#include "bridge/store/store.h"
#include "bridge/link/wire.h"

namespace bridge::broker {

namespace {

using namespace asio::experimental::awaitable_operators;
using protocol::BridgeEvent;

// Messages encoded in one round, at most.
constexpr std::size_t kMessagesPerRound = 16;

// now_ms minus `then`, 0 when `then` lies in the future.
std::uint64_t age(std::uint64_t now_ms, std::uint64_t then) { return now_ms > then ? now_ms - then : 0; }

void expire_outgoing(BrokerState& state, std::uint64_t now_ms) {
  const std::uint64_t max_age = state.limits.outgoing_max_age.ms();
  std::vector<std::string> old;
  for (const auto& [id, entry] : state.outbox) {
    if (age(now_ms, entry.message.sent_at_ms) > max_age) old.push_back(id);
  }
  for (const auto& id : old) drop_outgoing(state, id, records::DropReason::TooOld, now_ms);
}

void expire_inbox(BrokerState& state, std::uint64_t now_ms) {
  const std::uint64_t undelivered_max = state.limits.inbox_undelivered_max_age.ms();
  const std::uint64_t kept_after_done = state.limits.kept_after_done.ms();
  std::vector<std::string> unread;    // waiting or ready for too long
  std::vector<std::string> finished;  // delivered or deleted long ago
  for (const auto& [id, e] : state.inbox) {
    const bool open = e.state == records::MessageState::Waiting || e.state == records::MessageState::Ready;
    if (open && age(now_ms, e.received_at_ms) > undelivered_max) unread.push_back(id);
    if (!open && age(now_ms, e.changed_at_ms) > kept_after_done) finished.push_back(id);
  }
  for (const auto& id : finished) {
    state.inbox.erase(id);
    (void)store::remove_message(state.store, "inbox", id);
  }
  for (const auto& id : unread) {
    state.inbox.change(id, [&](records::InboxEntry& e) {
      e.state = records::MessageState::Deleted;
      e.held = false;
      e.body.clear();
      e.changed_at_ms = now_ms;
      (void)store::write_inbox_entry(state.store, e);
    });
    const records::InboxEntry& e = state.inbox.at(id);
    push_notice(state, records::Notice{now_ms, std::nullopt, id,
                                       records::NoticeKind::Dropped{e.session, records::DropReason::TooOld}, false});
    state.events.send(BridgeEvent{BridgeEvent::Dropped{id, e.from_session, e.session, records::DropReason::TooOld}});
  }
  // One write for the whole pass: what lies on disk afterwards is the same.
  if (!unread.empty()) save(state);
}

bool has_inbox_entry(const BrokerState& state, const std::string& session, bool open_only) {
  const InboxTable::SessionIndex& index = state.inbox.of_session(session);
  return open_only ? index.waiting > 0 || !index.ready.empty() : !index.all.empty();
}

void forget_sessions(BrokerState& state, std::uint64_t now_ms) {
  const std::uint64_t kept_after_done = state.limits.kept_after_done.ms();
  std::vector<std::string> gone;
  for (const auto& [name, s] : state.sessions) {
    if (!s.connection && age(now_ms, s.last_seen_ms) > kept_after_done && !has_inbox_entry(state, name, false)) {
      gone.push_back(name);
    }
  }
  if (gone.empty()) return;
  for (const auto& name : gone) {
    state.sessions.erase(name);
    state.guard.tracks.erase(name);
  }
  save(state);
  announce_sessions(state);
  state.events.send(BridgeEvent{BridgeEvent::SessionsChanged{}});
}

void recompute_long_offline(BrokerState& state, std::uint64_t now_ms) {
  const std::uint64_t name_memory = state.limits.name_memory.ms();
  std::set<std::string> now_long_offline;
  for (const auto& [name, s] : state.sessions) {
    if (s.connection || s.auto_delivery || age(now_ms, s.last_seen_ms) <= name_memory) continue;
    auto track = state.guard.tracks.find(name);
    if (track != state.guard.tracks.end() && track->second.stopped) continue;
    if (has_inbox_entry(state, name, true)) continue;
    now_long_offline.insert(name);
  }
  if (now_long_offline == state.long_offline_sessions) return;
  state.long_offline_sessions = std::move(now_long_offline);
  announce_sessions(state);
  state.events.send(BridgeEvent{BridgeEvent::SessionsChanged{}});
}

// Races the tick against the wake-up and takes one of them, the order of the
// tries drawn at random so neither starves the other. True for a tick.
asio::awaitable<bool> next_turn(async::Interval& interval, async::Notify& wake, std::minstd_rand& coin) {
  for (;;) {
    co_await (interval.wait_ready() || wake.wait_ready());
    if (coin() & 1) {
      if (interval.try_tick()) co_return true;
      if (wake.try_take()) co_return false;
    } else {
      if (wake.try_take()) co_return false;
      if (interval.try_tick()) co_return true;
    }
  }
}

}  // namespace

void maintain(BrokerState& state, std::uint64_t now_ms) {
  wire::expire_parts(state.part_sets, now_ms);
  expire_outgoing(state, now_ms);
  expire_inbox(state, now_ms);
  forget_sessions(state, now_ms);
  recompute_long_offline(state, now_ms);
  if (age(now_ms, state.last_announce_ms) >= state.limits.announce_interval.ms()) {
    state.last_announce_ms = now_ms;
    announce_sessions(state);
  }
}

std::vector<OutgoingFrame> outbox_round(BrokerState& state, std::uint64_t now_ms) {
  std::vector<OutgoingFrame> frames(std::make_move_iterator(state.outgoing_frames.begin()),
                                    std::make_move_iterator(state.outgoing_frames.end()));
  state.outgoing_frames.clear();

  const std::vector<Serial> connected = connected_serials(state.link->computers());
  const std::uint64_t resend = state.limits.announce_interval.ms();
  std::vector<OutboxEntry*> due;
  for (auto& [id, entry] : state.outbox) {
    const auto& m = entry.message;
    if (m.waiting_for_person) continue;
    if (std::find(connected.begin(), connected.end(), m.to_serial) == connected.end()) continue;
    if (entry.last_sent_ms && age(now_ms, *entry.last_sent_ms) < resend) continue;
    due.push_back(&entry);
  }

  // A message for a computer paired through the controller waits for the
  // person first, unless the person released it already.
  std::erase_if(due, [&](OutboxEntry* entry) {
    if (entry->person_approved || !state.link->is_marked(entry->message.to_serial)) return false;
    entry->message.waiting_for_person = true;
    (void)store::write_outgoing(state.store, entry->message);
    hold_for_person(state, entry->message.id, now_ms);
    return true;
  });

  std::stable_sort(due.begin(), due.end(),
                   [](const OutboxEntry* a, const OutboxEntry* b) { return a->message.seq < b->message.seq; });
  if (due.size() > kMessagesPerRound) due.resize(kMessagesPerRound);
  for (OutboxEntry* entry : due) {
    entry->last_sent_ms = now_ms;
    const auto& m = entry->message;
    const wire::Envelope envelope{m.id, m.from_session, m.from_tool, m.to_session, m.sent_at_ms, m.body};
    for (auto& part : wire::envelope_to_parts(envelope)) frames.push_back({m.to_serial, std::move(part)});
  }
  return frames;
}

asio::awaitable<void> tick_task(std::shared_ptr<Broker> broker) {
  async::Interval interval(co_await asio::this_coro::executor, broker->tick_period.chrono());
  std::minstd_rand coin(std::random_device{}());
  for (;;) {
    if (co_await next_turn(interval, broker->wake, coin)) {
      auto state = broker->state.lock();
      maintain(*state, broker->clock.now_ms());
    }
    for (;;) {
      std::vector<OutgoingFrame> frames;
      {
        auto state = broker->state.lock();
        frames = outbox_round(*state, broker->clock.now_ms());
      }
      if (frames.empty()) break;
      for (auto& f : frames) co_await broker->link_port->send(f.to, std::string(link::kBridgeChannel), std::move(f.text));
    }
  }
}

void spawn_tracked(Broker& broker, const asio::any_io_executor& executor, asio::awaitable<void> task) {
  // The set drops its finished tasks before it keeps the new one.
  broker.tasks.spawn(executor, std::move(task));
}

}  // namespace bridge::broker
