// Exchange with the brokers of the person's other computers, through the
// link helper: what it reports (`handle_link_up`), the frames it carries in
// (`receive_frame`), and the frames this broker queues for the send round
// (`send_wire`, `announce_sessions`). Every failure here is silent towards
// the other computer except through an acknowledgement's outcome: the next
// synchronisation tries again.

#include <mutex>
#include <utility>
#include <variant>
#include <vector>

#include "bridge/broker/link.h"
#include "bridge/broker/send.h"
#include "bridge/store/store.h"
#include "bridge/util/text.h"
#include "bridge/records/usage_records.h"
#include "bridge/link/wire.h"
#include "bridge/util/overloaded.h"

namespace bridge::broker {

namespace {

using protocol::BridgeEvent;
using wire::AckOutcome;

// Frames queued for the send round, at most; the oldest goes first.
constexpr std::size_t kMaxOutgoingFrames = 4'096;
// Sessions of another computer kept from one announcement, at most.
constexpr std::size_t kMaxAnnouncedSessions = 128;

// The drop reason of a refusing acknowledgement: the one of the same name.
records::DropReason reason_of(AckOutcome outcome) {
  // Only refusing outcomes are passed in by `on_ack`, so `Accepted` never arrives here from the
  // shown callers. `Invalid`, and any value the switch does not list, falls out to
  // `DropReason::Invalid`.
  switch (outcome) {
    case AckOutcome::NoSuchSession:
      return records::DropReason::NoSuchSession;
    case AckOutcome::InboxFull:
      return records::DropReason::InboxFull;
    case AckOutcome::TooLong:
      return records::DropReason::TooLong;
    case AckOutcome::Accepted:
    case AckOutcome::Invalid:
      break;
  }
  return records::DropReason::Invalid;
}

// Every outbox entry for `serial` is due again at the next round.
void clear_last_sent(BrokerState& state, const Serial& serial) {
  // Resetting `last_sent_ms` makes the entry count as never sent, so the next send round offers it
  // again. The scan covers the whole outbox, because entries are keyed by id and not by target.
  for (auto& [id, entry] : state.outbox) {
    if (entry.message.to_serial == serial) entry.last_sent_ms.reset();
  }
}

// An accepting answer removes the entry from memory and from the store and sends `Arrived`, with
// no save here. A refusing answer goes through `drop_outgoing`, which saves and notifies the
// sending session.
void on_ack(BrokerState& state, const Serial& from, const wire::Wire::Ack& ack, std::uint64_t now_ms) {
  auto it = state.outbox.find(ack.id);
  // Only the message's target may answer for it.
  if (it == state.outbox.end() || it->second.message.to_serial != from) return;
  if (ack.outcome != AckOutcome::Accepted) {
    drop_outgoing(state, ack.id, reason_of(ack.outcome), now_ms);
    return;
  }
  // The session name is moved out before `erase` because erasing destroys the entry whose field
  // the `Arrived` event needs.
  std::string to_session = std::move(it->second.message.to_session);
  state.outbox.erase(it);
  (void)store::remove_message(state.store, "outbox", ack.id);
  state.events.send(BridgeEvent{BridgeEvent::Arrived{ack.id, std::move(to_session)}});
}

// Names that fail validation are skipped and do not count toward the cap. For example, 200
// announced sessions whose first 10 are invalid keep announced entries 11 to 138.
void on_sessions(BrokerState& state, const Serial& from, std::vector<records::WireSession> list) {
  std::vector<records::WireSession> kept;
  for (auto& s : list) {
    if (kept.size() == kMaxAnnouncedSessions) break;
    if (text::is_valid_session_name(s.name)) kept.push_back(std::move(s));
  }
  auto it = state.computers.find(from);
  // An unchanged list, compared element by element so order matters, causes no save and no event.
  // A repeated announcement on every connect therefore costs nothing.
  if (it != state.computers.end() && it->second == kept) return;
  state.computers[from] = std::move(kept);
  save(state);
  state.events.send(BridgeEvent{BridgeEvent::SessionsChanged{}});
}

// The outcome of a whole message from `from`; none when nothing may be
// answered (the message could not be stored, so the sender tries again).
std::optional<AckOutcome> take_message(BrokerState& state, const Serial& from, const std::string& id,
                                       wire::Joined joined, std::uint64_t now_ms) {
  // A known id is answered `Accepted` without reading it again. A copy resent after a lost
  // acknowledgement is stored only once, and the check is by id alone.
  if (state.inbox.contains(id)) return AckOutcome::Accepted;  // a copy sent again
  auto envelope = wire::read_envelope(joined.bytes);
  // The envelope must carry the same id as the parts it was joined from, or the whole message is
  // `Invalid`.
  if (!envelope || envelope->id != id) return AckOutcome::Invalid;
  if (!text::is_valid_session_name(envelope->from_session) || !text::is_valid_session_name(envelope->to_session)) {
    return AckOutcome::Invalid;
  }
  // Cleaning comes first, so the emptiness and `kMaxBodyBytes` checks apply to the cleaned body,
  // not to the bytes as received.
  std::string body = text::clean_body(envelope->body);
  if (text::trim_white_space(body).empty()) return AckOutcome::Invalid;
  if (body.size() > kMaxBodyBytes) return AckOutcome::TooLong;

  const bool over_internet = joined.over_internet;
  const bool paired_through_controller = joined.marked || computer_is_marked(state, from);
  const bool paired_over_internet = trusted_over_internet(state.folder, from);
  // The per-computer cap on flagged waiting messages applies only when one of these three origins
  // holds. Otherwise only the session's own limits in `accept_message` can refuse.
  if ((over_internet || paired_through_controller || paired_over_internet) &&
      flagged_waiting_count(state, from) >= state.limits.per_computer_max) {
    return AckOutcome::InboxFull;
  }

  records::InboxEntry entry;
  entry.id = id;
  entry.session = std::move(envelope->to_session);
  entry.from_session = std::move(envelope->from_session);
  entry.from_tool = envelope->from_tool;
  entry.from_computer = computer_label_for(state.link->computers(), from);
  entry.from_serial = from;
  entry.here = false;
  entry.sent_at_ms = envelope->sent_at_ms;
  entry.received_at_ms = now_ms;
  entry.changed_at_ms = now_ms;
  entry.over_internet = over_internet;
  entry.paired_through_controller = paired_through_controller;
  entry.paired_over_internet = paired_over_internet;
  entry.body = std::move(body);

  // No `sent_by` is passed, so the entry is written alone and this function saves below. Store
  // failures and any other refusal map to no answer, so the sender keeps the message and tries
  // again.
  auto accepted = accept_message(state, std::move(entry), now_ms);
  if (!accepted) {
    switch (accepted.error()) {
      case protocol::RefusalCode::NoSuchSession:
        return AckOutcome::NoSuchSession;
      case protocol::RefusalCode::InboxFull:
        return AckOutcome::InboxFull;
      default:
        return std::nullopt;
    }
  }
  // The controller-pairing note is made only after the message is stored, so a refused arrival
  // leaves it unchanged.
  if (paired_through_controller) note_paired_through_controller(state, from, now_ms);
  // The arrival may have moved the receiver's loop-guard track.
  save(state);
  return AckOutcome::Accepted;
}

void on_part(BrokerState& state, const Serial& from, const wire::Wire::Part& part, bool over_internet, bool marked,
             std::uint64_t now_ms) {
  // Parts gather per sender text and message id. A joined message comes back only once every one
  // of the `of` parts has arrived; until then each part is only kept.
  auto joined = wire::take_part(state.part_sets, from.text(), part.id, part.n, part.of, part.hex, over_internet,
                                marked, now_ms);
  // Parts are never answered one by one: only the whole message is.
  if (!joined) return;
  auto outcome = take_message(state, from, part.id, std::move(*joined), now_ms);
  // With no outcome, nothing is answered, and the other computer resends at its next
  // synchronisation.
  if (!outcome) return;
  // The acknowledgement is queued, not sent: it leaves with the next send round and can be pushed
  // out of a full queue.
  send_wire(state, from, wire::Wire{wire::Wire::Ack{part.id, *outcome}});
}

}  // namespace

// The order follows the iteration of `state.sessions`. A session counts as connected while its
// `connection` holds a value.
std::vector<records::WireSession> own_wire_sessions(const BrokerState& state) {
  std::vector<records::WireSession> list;
  list.reserve(state.sessions.size());
  for (const auto& [name, s] : state.sessions) {
    list.push_back({name, s.tool, s.connection.has_value(), state.long_offline_sessions.contains(name)});
  }
  return list;
}

// Frames that fail to parse get no acknowledgement. The `Sessions` branch takes a non-const
// reference so its list can be moved out of the local frame.
void receive_frame(BrokerState& state, const Serial& from, std::string_view body, bool over_internet, bool marked,
                   std::uint64_t now_ms) {
  auto frame = wire::read_wire(body);
  if (!frame) return;
  std::visit(
      Overloaded{
          [&](const wire::Wire::Ack& f) { on_ack(state, from, f, now_ms); },
          [&](wire::Wire::Sessions& f) { on_sessions(state, from, std::move(f.list)); },
          [&](const wire::Wire::Part& f) { on_part(state, from, f, over_internet, marked, now_ms); },
      },
      frame->value);
}

void drop_outgoing(BrokerState& state, std::string_view id, records::DropReason reason, std::uint64_t now_ms) {
  auto it = state.outbox.find(std::string(id));
  if (it == state.outbox.end()) return;
  // The message is moved out before the erase so that its ids and session names remain usable for
  // the file removal, the notice and the event.
  records::OutgoingMessage message = std::move(it->second.message);
  state.outbox.erase(it);
  (void)store::remove_message(state.store, "outbox", message.id);
  push_notice(state, records::Notice{now_ms, message.from_session, message.id,
                                     records::NoticeKind::Dropped{message.to_session, reason}, false});
  save(state);
  state.events.send(BridgeEvent{BridgeEvent::Dropped{message.id, message.from_session, message.to_session, reason}});
}

// The frame is built once and a copy is queued per connected row. Computers that are not connected
// get the list when their `Connected` report arrives.
void announce_sessions(BrokerState& state) {
  const wire::Wire list{wire::Wire::Sessions{own_wire_sessions(state)}};
  for (const auto& row : state.link->computers()) {
    if (row.connected) send_wire(state, row.serial, list);
  }
}

// The frame is serialised when queued. With 4,096 frames already queued, one more pushes the
// oldest out, possibly an acknowledgement, which the other computer then waits for and resends.
void send_wire(BrokerState& state, const Serial& to, const wire::Wire& frame) {
  state.outgoing_frames.push_back({to, wire::write_wire(frame)});
  while (state.outgoing_frames.size() > kMaxOutgoingFrames) state.outgoing_frames.pop_front();
}

// `now_ms` is read once, before any lock, and shared by every branch. Only a usage report sets
// `refused`; every other report, including frames on unknown channels, ends by waking the send
// round.
std::optional<protocol::RefusalCode> handle_link_up(Broker& broker, link::LinkUp up) {
  if (!broker.link) return protocol::RefusalCode::NotAllowed;
  const std::uint64_t now_ms = broker.clock.now_ms();
  std::optional<protocol::RefusalCode> refused;
  std::visit(
      Overloaded{
          [&](link::LinkUp::Computers& u) {
            // The port first, outside the state lock: its lock is the inner one.
            link::LinkHandle handle = *broker.link;  // copies share one link state
            handle.update(u.own_serial, std::move(u.computers), std::move(u.in_control));
            auto state = broker.state.lock();
            state->own_serial = std::move(u.own_serial);
          },
          [&](link::LinkUp::Frame& u) {
            // Bridge-channel frames are handled under the state lock. Consent-channel frames are
            // only forwarded as an event, and other kinds are ignored.
            if (u.kind == link::kBridgeChannel) {
              auto state = broker.state.lock();
              receive_frame(*state, u.from, u.body, u.over_internet, u.marked, now_ms);
            } else if (u.kind == link::kConsentChannel) {
              broker.events.send(
                  BridgeEvent{BridgeEvent::BetweenBrokers{std::move(u.from), std::move(u.body), u.over_internet}});
            }
          },
          [&](const link::LinkUp::Connected& u) {
            auto state = broker.state.lock();
            // Clearing first lets the whole outbox for this computer go again at the next round,
            // alongside the fresh session list.
            clear_last_sent(*state, u.serial);
            // Queued whether or not the port lists the computer as connected.
            send_wire(*state, u.serial, wire::Wire{wire::Wire::Sessions{own_wire_sessions(*state)}});
            state->events.send(BridgeEvent{BridgeEvent::SessionsChanged{}});
          },
          [&](const link::LinkUp::Disconnected& u) {
            auto state = broker.state.lock();
            clear_last_sent(*state, u.serial);
            state->events.send(BridgeEvent{BridgeEvent::SessionsChanged{}});
          },
          [&](const link::LinkUp::Unpaired& u) {
            auto state = broker.state.lock();
            // Ids are collected first because `drop_outgoing` erases outbox entries, which would
            // break iteration over the outbox.
            std::vector<std::string> ids;
            for (const auto& [id, entry] : state->outbox) {
              if (entry.message.to_serial == u.serial) ids.push_back(id);
            }
            // Each drop saves and notifies on its own. The final save also records the removed
            // announced sessions.
            for (const auto& id : ids) drop_outgoing(*state, id, records::DropReason::Unpaired, now_ms);
            state->computers.erase(u.serial);
            save(*state);
            state->events.send(BridgeEvent{BridgeEvent::ComputerUnpaired{u.serial}});
            state->events.send(BridgeEvent{BridgeEvent::SessionsChanged{}});
          },
          [&](const link::LinkUp::Usage& u) {
            // A list that fails to parse refuses `BadRequest` and skips the wake. The snapshot is
            // stored under its own lock, not the state lock.
            auto tools = records::parse_tool_usages(u.tools);
            if (!tools) {
              refused = protocol::RefusalCode::BadRequest;
              return;
            }
            *broker.last_usage.lock() = usage::Snapshot{std::move(*tools), now_ms};
          },
      },
      up.value);
  if (refused) return refused;
  broker.wake.notify();
  return std::nullopt;
}

}  // namespace bridge::broker
