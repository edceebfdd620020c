#pragma once
// Sessions, notices and asks: registering and closing sessions, the listings
// a session or control connection sees, usage, and the person's asks.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "bridge/async/oneshot.h"
#include "bridge/broker/broker.h"
#include "bridge/broker/state.h"
#include "bridge/protocol/protocol.h"
#include "bridge/records/notices.h"
#include "bridge/records/sessions.h"

namespace bridge::broker {

/// Registers a session on `connection`: the requested name, or when an
/// online session holds it the first free "<base>-<n>". Refused `bad_name`
/// or `too_many_sessions`. Wakes the send round either way.
std::expected<std::string, RefusalCode> handle_register(Broker& broker, const std::string& name, records::Tool tool,
                                                        std::uint64_t connection);

/// The session `name` went offline, when `connection` still holds it.
void session_closed(Broker& broker, const std::string& name, std::uint64_t connection);

/// The sessions and computers as a control (`control` true) or session
/// connection sees them.
protocol::Reply::Sessions list_sessions(const BrokerState& state, bool control);
protocol::Reply::Sessions handle_list_sessions(Broker& broker, bool control);

/// Every notice, oldest first, none marked read.
std::vector<records::Notice> handle_notices(Broker& broker);

/// The link helper's last usage reading, else the broker's own.
protocol::Reply::Usage handle_usage(Broker& broker);

/// Adds the notice that the approval window failed, and saves.
void note_approval_window_failed(Broker& broker);

/// Puts an ask to the person under a new token and announces it; the answer
/// comes through the returned receiver (nothing when it is dropped).
async::OneshotReceiver<AskAnswer> handle_ask_about(Broker& broker, protocol::AppAsk what, bool may_answer_elsewhere);

/// Hands the answer to the ask `token`, if it still waits.
void answer_ask(Broker& broker, std::uint64_t token, bool yes, bool elsewhere);

}  // namespace bridge::broker
