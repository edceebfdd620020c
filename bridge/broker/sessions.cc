// Sessions of this computer coming and going, the session list each kind of
// client sees, and the small control operations around the person: notices,
// usage, the approval window's failure, and the control app's asks with the
// road their answers come back by.

#include <string>
#include <utility>

#include "bridge/broker/sessions.h"
#include "bridge/broker/link.h"
#include "bridge/util/text.h"

namespace bridge::broker {

namespace {

// Sessions known to one broker, online or offline, at most.
constexpr std::size_t kMaxSessions = 128;
// Characters of a clashing name kept in front of its "-n" suffix.
constexpr std::size_t kCandidateBaseChars = 58;
// The last suffix tried for a clashing name ("-2" is the first).
constexpr int kLastCandidate = 129;

// The name a registration gets: the requested one unless an online session
// holds it, else the first of base-2 ... base-129 that no session holds.
std::optional<std::string> choose_name(const BrokerState& state, const std::string& requested) {
  auto held = state.sessions.find(requested);
  if (held == state.sessions.end() || !held->second.connection) return requested;
  // A valid name is made only of name characters, so the cut keeps them all.
  const std::string base(text::trim_white_space(text::safe_name_chars(requested, kCandidateBaseChars)));
  for (int n = 2; n <= kLastCandidate; ++n) {
    std::string candidate = base + "-" + std::to_string(n);
    if (!state.sessions.contains(candidate)) return candidate;
  }
  return std::nullopt;
}

protocol::SessionStatus status_of(const BrokerState& state, const std::string& name, const records::Session& s) {
  const InboxTable::SessionIndex& index = state.inbox.of_session(name);
  protocol::SessionStatus status{s.auto_delivery, false, index.waiting, index.ready.size()};
  auto track = state.guard.tracks.find(name);
  if (track != state.guard.tracks.end()) status.stopped = track->second.stopped;
  return status;
}

}  // namespace

std::expected<std::string, RefusalCode> handle_register(Broker& broker, const std::string& name, records::Tool tool,
                                                        std::uint64_t connection) {
  std::expected<std::string, RefusalCode> result;
  {
    auto state = broker.state.lock();
    const std::uint64_t now_ms = broker.clock.now_ms();
    std::optional<std::string> chosen;
    if (text::is_valid_session_name(name)) chosen = choose_name(*state, name);
    if (!text::is_valid_session_name(name)) {
      result = std::unexpected(RefusalCode::BadName);
    } else if (!chosen || (!state->sessions.contains(*chosen) && state->sessions.size() >= kMaxSessions)) {
      result = std::unexpected(RefusalCode::TooManySessions);
    } else {
      // A new session starts with automatic delivery off; one taken over
      // keeps its setting.
      auto [it, added] = state->sessions.try_emplace(*chosen);
      auto& session = it->second;
      if (added) session = records::Session{*chosen, tool, false, now_ms, std::nullopt};
      session.tool = tool;
      session.connection = connection;
      session.last_seen_ms = now_ms;
      state->long_offline_sessions.erase(*chosen);
      save(*state);
      announce_sessions(*state);
      state->events.send(BridgeEvent{BridgeEvent::SessionsChanged{}});
      result = *chosen;
    }
  }
  broker.wake.notify();
  return result;
}

void session_closed(Broker& broker, const std::string& name, std::uint64_t connection) {
  {
    auto state = broker.state.lock();
    auto it = state->sessions.find(name);
    // A session taken over by a later connection is not this one's to close.
    if (it != state->sessions.end() && it->second.connection == connection) {
      it->second.connection.reset();
      it->second.last_seen_ms = broker.clock.now_ms();
      save(*state);
      announce_sessions(*state);
      state->events.send(BridgeEvent{BridgeEvent::SessionsChanged{}});
    }
  }
  broker.wake.notify();
}

protocol::Reply::Sessions list_sessions(const BrokerState& state, bool control) {
  protocol::Reply::Sessions out;
  for (const auto& [name, s] : state.sessions) {
    protocol::SessionView row{name, s.tool, state.computer_label, state.own_serial, true, s.connection.has_value(),
                              false, std::nullopt};
    if (control) {
      row.long_offline = state.long_offline_sessions.contains(name);
      row.status = status_of(state, name, s);
    }
    out.sessions.push_back(std::move(row));
  }
  const auto rows = state.link->computers();
  for (const auto& computer : rows) {
    auto known = state.computers.find(computer.serial);
    if (known == state.computers.end()) continue;
    for (const auto& ws : known->second) {
      out.sessions.push_back(protocol::SessionView{ws.name, ws.tool, computer.name, computer.serial, false,
                                                   computer.connected && ws.online, control && ws.long_offline,
                                                   std::nullopt});
    }
  }
  out.computers.push_back(protocol::ComputerView{state.computer_label, state.own_serial, true, true, false});
  for (const auto& computer : rows) {
    out.computers.push_back(
        protocol::ComputerView{computer.name, computer.serial, false, computer.connected, computer.over_internet});
  }
  return out;
}

protocol::Reply::Sessions handle_list_sessions(Broker& broker, bool control) {
  auto state = broker.state.lock();
  return list_sessions(*state, control);
}

std::vector<records::Notice> handle_notices(Broker& broker) {
  auto state = broker.state.lock();
  return {state->notices.begin(), state->notices.end()};
}

protocol::Reply::Usage handle_usage(Broker& broker) {
  {
    auto last = broker.last_usage.lock();
    if (*last) return protocol::Reply::Usage{(*last)->rows, (*last)->read_at_ms};
  }
  auto own = usage::snapshot(broker.usage);
  return protocol::Reply::Usage{std::move(own.rows), own.read_at_ms};
}

void note_approval_window_failed(Broker& broker) {
  auto state = broker.state.lock();
  push_notice(*state, records::Notice{broker.clock.now_ms(), std::nullopt, std::nullopt,
                                      records::NoticeKind::ApprovalWindowFailed{}, false});
  save(*state);
}

async::OneshotReceiver<AskAnswer> handle_ask_about(Broker& broker, protocol::AppAsk what, bool may_answer_elsewhere) {
  auto [sender, receiver] = async::make_oneshot<AskAnswer>();
  const std::uint64_t token = broker.next_connection.fetch_add(1);
  {
    auto asks = broker.asks.lock();
    // A sender already under this token would be replaced, and so closed.
    asks->insert_or_assign(token, std::move(sender));
  }
  broker.events.send(BridgeEvent{BridgeEvent::AppAsks{token, std::move(what), may_answer_elsewhere}});
  return std::move(receiver);
}

void answer_ask(Broker& broker, std::uint64_t token, bool yes, bool elsewhere) {
  std::optional<async::OneshotSender<AskAnswer>> waiter;
  {
    auto asks = broker.asks.lock();
    auto it = asks->find(token);
    if (it == asks->end()) return;
    waiter.emplace(std::move(it->second));
    asks->erase(it);
  }
  // A receiver that stopped waiting makes the send fail; nobody is left to tell.
  (void)waiter->send(AskAnswer{yes, elsewhere});
}

}  // namespace bridge::broker
