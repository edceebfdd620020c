// Sending and accepting messages: how a message enters a person's broker.
//
// `handle_send` checks a session's message, gives it an id, finds its target
// and stores it, in the receiver's inbox here or in the outbox for another
// computer. `accept_message` puts a message into a local session's inbox
// within that session's limits and asks the loop guard whether it may be
// read at once; it serves both local sends and arrivals from other computers.

#include <algorithm>
#include <limits>
#include <utility>

#include "bridge/broker/send.h"
#include "bridge/util/ids.h"
#include "bridge/util/text.h"
#include "platform/unicode.h"

namespace bridge::broker {

namespace {

using records::InboxEntry;
using records::MessageState;

/// The next seq, shared by inbox and outbox. At the largest u64 it stays
/// there rather than wrapping to 0.
std::uint64_t take_seq(BrokerState& state) {
  const std::uint64_t seq = state.next_seq;
  if (state.next_seq < std::numeric_limits<std::uint64_t>::max()) ++state.next_seq;
  return seq;
}

/// Where a send goes: a session here, or one row of the link's list.
struct Target {
  bool local = false;
  link::LinkedComputer row;
};

bool announces(const BrokerState& state, const Serial& serial, std::string_view name) {
  auto it = state.computers.find(serial);
  if (it == state.computers.end()) return false;
  return std::ranges::any_of(it->second, [&](const records::WireSession& s) { return s.name == name; });
}

/// Finds the target of a send, or the refusal.
std::expected<Target, RefusalCode> find_target(const BrokerState& state,
                                               const std::vector<link::LinkedComputer>& rows, std::string_view to,
                                               const std::optional<std::string>& computer) {
  const std::string_view named = computer ? text::trim_white_space(*computer) : std::string_view{};
  if (named.empty()) {
    if (state.sessions.contains(std::string(to))) return Target{true, {}};
    auto first = find_session_computer(rows, state, to);
    if (!first) return std::unexpected(RefusalCode::NoSuchSession);
    if (find_session_computer(rows, state, to, *first + 1)) return std::unexpected(RefusalCode::Ambiguous);
    return Target{false, rows[*first]};
  }

  std::optional<Serial> serial;
  if (auto parsed = identity::parse_serial(named)) serial = std::move(*parsed);
  const std::string name_lower = lower_case(named);
  if ((serial && *serial == state.own_serial) || name_lower == lower_case(state.computer_label)) {
    if (!state.sessions.contains(std::string(to))) return std::unexpected(RefusalCode::NoSuchSession);
    return Target{true, {}};
  }

  ComputerMatches matches = match_computers(rows, state, serial, name_lower);
  const auto& chosen = matches.unmarked.empty() ? matches.marked : matches.unmarked;
  if (chosen.empty()) return std::unexpected(RefusalCode::NoSuchComputer);
  if (chosen.size() > 1) return std::unexpected(RefusalCode::Ambiguous);
  const link::LinkedComputer& row = chosen.front();
  // The announced list is trusted only while the computer is connected; a
  // computer that never announced, or is away, takes the message on trust.
  if (row.connected && state.computers.contains(row.serial) && !announces(state, row.serial, to)) {
    return std::unexpected(RefusalCode::NoSuchSession);
  }
  return Target{false, row};
}

/// Stores a message for another computer; the outbox limits first.
std::expected<protocol::SentState, RefusalCode> queue_outgoing(BrokerState& state, const link::LinkedComputer& row,
                                                               records::OutgoingMessage message,
                                                               std::uint64_t now_ms) {
  const Limits& limits = state.limits;
  if (state.outbox.size() >= limits.outbox_max_messages) return std::unexpected(RefusalCode::OutboxFull);
  std::uint64_t bytes = message.body.size();
  for (const auto& [id, entry] : state.outbox) bytes += entry.message.body.size();
  if (bytes > limits.outbox_max_bytes) return std::unexpected(RefusalCode::OutboxFull);
  const bool marked = computer_is_marked(state, row.serial);
  if (marked && held_outgoing_count(state, row.serial) >= limits.per_computer_max) {
    return std::unexpected(RefusalCode::OutboxFull);
  }

  message.seq = take_seq(state);
  message.waiting_for_person = marked;
  if (auto written = store::write_outgoing(state.store, message); !written) {
    tell_store_failure(state, StoreOperation::Send, store::message_file(state.store, "outbox", message.id),
                       written.error());
    return std::unexpected(RefusalCode::Failed);
  }
  const std::string id = message.id;
  state.outbox.insert_or_assign(id, OutboxEntry{std::move(message), std::nullopt, false});
  if (marked) {
    hold_for_person(state, id, now_ms);
    return protocol::SentState{protocol::SentState::WaitingHere{}};
  }
  return protocol::SentState{protocol::SentState::Queued{row.connected}};
}

std::expected<SendOutcome, RefusalCode> send_locked(Broker& broker, BrokerState& state, const std::string& sender,
                                                    std::string_view to, const std::optional<std::string>& computer,
                                                    std::string_view text) {
  const std::uint64_t now_ms = broker.clock.now_ms();
  auto from = state.sessions.find(sender);
  if (from == state.sessions.end()) return std::unexpected(RefusalCode::NotRegistered);
  const records::Tool tool = from->second.tool;
  if (!text::is_valid_session_name(to)) return std::unexpected(RefusalCode::NoSuchSession);

  std::string body = text::clean_body(text);
  if (text::trim_white_space(body).empty()) return std::unexpected(RefusalCode::Empty);
  if (body.size() > kMaxBodyBytes) return std::unexpected(RefusalCode::TooLong);

  auto id = ids::random_hex(ids::kMessageIdBytes, broker.random);
  if (!id) return std::unexpected(RefusalCode::Failed);

  const std::vector<link::LinkedComputer> rows = state.link->computers();
  auto target = find_target(state, rows, to, computer);
  if (!target) return std::unexpected(target.error());

  protocol::SentState sent;
  bool saved = false;  // state.json already written with the receiver's entry
  if (target->local) {
    if (to == sender) return std::unexpected(RefusalCode::ToSelf);
    InboxEntry entry;
    entry.id = *id;
    entry.session = std::string(to);
    entry.from_session = sender;
    entry.from_tool = tool;
    entry.from_computer = state.computer_label;
    entry.from_serial = state.own_serial;
    entry.here = true;
    entry.sent_at_ms = entry.received_at_ms = entry.changed_at_ms = now_ms;
    entry.body = std::move(body);
    auto accepted = accept_message(state, std::move(entry), now_ms, &sender);
    if (!accepted) return std::unexpected(accepted.error());
    saved = accepted->saved;
    sent = accepted->ready ? protocol::SentState{protocol::SentState::Ready{}}
                           : protocol::SentState{protocol::SentState::Waiting{accepted->held}};
  } else {
    records::OutgoingMessage message;
    message.id = *id;
    message.to_serial = target->row.serial;
    message.to_computer = target->row.name;
    message.to_session = std::string(to);
    message.from_session = sender;
    message.from_tool = tool;
    message.sent_at_ms = now_ms;
    message.body = std::move(body);
    auto queued = queue_outgoing(state, target->row, std::move(message), now_ms);
    if (!queued) return std::unexpected(queued.error());
    sent = *queued;
  }

  state.guard.note_sent(sender, now_ms);
  if (!saved) save(state);
  return SendOutcome{std::move(*id), std::move(sent)};
}

}  // namespace

std::string lower_case(std::string_view text) { return platform::unicode::lower_case(text); }

std::vector<Serial> connected_serials(const std::vector<link::LinkedComputer>& rows) {
  std::vector<Serial> out;
  for (const auto& row : rows) {
    if (row.connected) out.push_back(row.serial);
  }
  return out;
}

std::optional<std::size_t> find_session_computer(const std::vector<link::LinkedComputer>& rows,
                                                 const BrokerState& state, std::string_view to, std::size_t from) {
  for (std::size_t i = from; i < rows.size(); ++i) {
    if (announces(state, rows[i].serial, to) && !computer_is_marked(state, rows[i].serial)) return i;
  }
  return std::nullopt;
}

ComputerMatches match_computers(const std::vector<link::LinkedComputer>& rows, const BrokerState& state,
                                const std::optional<Serial>& serial, std::string_view name_lower) {
  ComputerMatches out;
  for (const auto& row : rows) {
    const bool matches = (serial && *serial == row.serial) || lower_case(row.name) == name_lower;
    if (!matches) continue;
    (computer_is_marked(state, row.serial) ? out.marked : out.unmarked).push_back(row);
  }
  return out;
}

std::expected<SendOutcome, RefusalCode> handle_send(Broker& broker, const std::string& sender, std::string_view to,
                                                    const std::optional<std::string>& computer,
                                                    std::string_view text) {
  std::expected<SendOutcome, RefusalCode> answer;
  {
    auto state = broker.state.lock();
    answer = send_locked(broker, *state, sender, to, computer, text);
  }
  broker.wake.notify();
  return answer;
}

void hold_for_person(BrokerState& state, const std::string& id, std::uint64_t now_ms) {
  auto it = state.outbox.find(id);
  if (it == state.outbox.end()) return;
  const records::OutgoingMessage& m = it->second.message;
  bool over_internet = false;
  for (const auto& row : state.link->computers()) {
    if (row.serial == m.to_serial) {
      over_internet = row.over_internet;
      break;
    }
  }
  state.events.send(BridgeEvent{
      BridgeEvent::NeedsApprovalToSend{m.id, m.from_session, m.to_session, m.to_computer, over_internet}});
  const Serial to_serial = m.to_serial;
  note_paired_through_controller(state, to_serial, now_ms);
}

std::expected<Accepted, RefusalCode> accept_message(BrokerState& state, InboxEntry entry, std::uint64_t now_ms,
                                                    const std::string* sent_by) {
  auto receiver = state.sessions.find(entry.session);
  if (receiver == state.sessions.end()) return std::unexpected(RefusalCode::NoSuchSession);
  const bool eligible = receiver->second.auto_delivery && !has_origin_flag(entry);
  const Limits& limits = state.limits;

  // The receiver's counts and its finished entries, in acceptance order,
  // kept beside the inbox: a send costs what it trims or drops, not what the
  // receiver holds.
  // Looked up afresh after each change: a change can drop and remake it.
  auto receiver_index = [&]() -> const InboxTable::SessionIndex& { return state.inbox.of_session(entry.session); };
  const std::uint64_t pending = receiver_index().waiting + receiver_index().ready.size();
  if (pending >= limits.inbox_max_messages) return std::unexpected(RefusalCode::InboxFull);

  // Over the byte limit, the oldest delivered messages lose their bodies
  // first; they stay listed as delivered.
  const std::uint64_t incoming = entry.body.size();
  while (receiver_index().bytes + incoming > limits.inbox_max_bytes && !receiver_index().trimmable.empty()) {
    const std::string id = receiver_index().trimmable.begin()->second;
    state.inbox.change(id, [&](InboxEntry& old) {
      old.body.clear();
      (void)store::write_inbox_entry(state.store, old);
    });
  }
  if (receiver_index().bytes + incoming > limits.inbox_max_bytes) return std::unexpected(RefusalCode::InboxFull);

  while (receiver_index().finished.size() > limits.inbox_total_max) {
    const std::string id = receiver_index().finished.begin()->second;
    state.inbox.erase(id);
    (void)store::remove_message(state.store, "inbox", id);
  }

  bool go_on = true;
  bool stopped_now = false;
  std::uint32_t rounds = 0;
  if (eligible) {
    const LoopGuard::Arrival arrival = state.guard.note_arrival(entry.session, now_ms);
    go_on = arrival.verdict == LoopGuard::Verdict::GoOn;
    stopped_now = arrival.verdict == LoopGuard::Verdict::StoppedNow;
    rounds = arrival.rounds;
  }

  entry.seq = take_seq(state);
  entry.held = !go_on;
  const bool ready = eligible && go_on;
  entry.state = ready ? MessageState::Ready : MessageState::Waiting;
  // A send saves next with nothing changed but the sender's loop-guard
  // note, so state.json can go with the entry: the note is made on a copy
  // here and in the state by the send. After a loop stop the notice's save
  // comes first, and the files are written one by one.
  const bool save_with_entry = sent_by != nullptr && !stopped_now;
  if (save_with_entry) {
    records::Saved saved = saved_state(state);
    LoopGuard after{state.guard.window_ms, std::move(saved.guard), state.guard.max_rounds};
    after.note_sent(*sent_by, now_ms);
    saved.guard = std::move(after.tracks);
    if (auto written = store::write_inbox_entry_and_state(state.store, entry, saved).entry; !written) {
      tell_store_failure(state, StoreOperation::Send, store::message_file(state.store, "inbox", entry.id),
                         written.error());
      return std::unexpected(RefusalCode::Failed);
    }
  } else if (auto written = store::write_inbox_entry(state.store, entry); !written) {
    // Only a send is told: an arrival from another computer that could not
    // be stored is sent again by that computer.
    if (sent_by != nullptr) {
      tell_store_failure(state, StoreOperation::Send, store::message_file(state.store, "inbox", entry.id),
                         written.error());
    }
    return std::unexpected(RefusalCode::Failed);
  }

  const std::string id = entry.id;
  const auto& stored = state.inbox.insert_or_assign(id, std::move(entry)).first->second;

  if (stopped_now) {
    push_notice(state, records::Notice{.at_ms = now_ms,
                                       .session = stored.session,
                                       .message_id = std::nullopt,
                                       .what = records::NoticeKind::LoopStopped{stored.from_session, rounds},
                                       .read = false});
    save(state);
    state.events.send(BridgeEvent{BridgeEvent::LoopStopped{stored.session, stored.from_session, rounds}});
  }
  if (ready) {
    state.events.send(BridgeEvent{BridgeEvent::Ready{stored.id, stored.session}});
  } else {
    state.events.send(BridgeEvent{BridgeEvent::NeedsApproval{stored.id, stored.session, stored.from_session,
                                                             stored.from_computer, stored.held,
                                                             stored.over_internet,
                                                             stored.paired_through_controller}});
  }
  return Accepted{ready, stored.held, save_with_entry};
}

}  // namespace bridge::broker
