#pragma once
// Listings of the inbox and outbox, and the person's decisions: approving,
// resuming, automatic delivery, deleting and withdrawing messages.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "bridge/broker/broker.h"
#include "bridge/broker/state.h"
#include "bridge/protocol/protocol.h"
#include "bridge/records/records.h"

namespace bridge::broker {

enum class Decision : std::uint8_t { Done, AskedPerson };

/// Inbox entries after the seq `after` (of `session` when given), by seq,
/// as many as fit `budget` bytes of bodies (the first always fits).
protocol::Reply::Inbox list_inbox(const BrokerState& state, const std::optional<std::string>& session,
                                  std::uint64_t after, std::uint64_t budget);
protocol::Reply::Inbox handle_inbox(Broker& broker, const std::optional<std::string>& session, std::uint64_t after,
                                    std::uint64_t budget);
/// The same for the outbox, without a session filter.
protocol::Reply::Outbox list_outbox(const BrokerState& state, std::uint64_t after, std::uint64_t budget);
protocol::Reply::Outbox handle_outbox(Broker& broker, std::uint64_t after, std::uint64_t budget);

/// Every inbox entry of `session` (of all sessions when none), by seq.
std::vector<records::InboxEntry> inbox_of_session(Broker& broker, const std::optional<std::string>& session);

/// `approve` from the control app: asks the person about a waiting message.
/// (Not the person's yes: that is `approve` below.)
std::expected<Decision, RefusalCode> handle_approve(Broker& broker, const std::string& id);
/// `resume`: asks the person, or on a standalone broker with nothing stopped
/// or held clears the session's track at once.
std::expected<Decision, RefusalCode> handle_resume(Broker& broker, const std::string& session);
/// `set_auto` on: done when it is on already, else asks the person.
std::expected<Decision, RefusalCode> handle_set_auto_on(Broker& broker, const std::string& session);
/// Sets a session's automatic delivery, saves, announces `sessions_changed`.
std::expected<void, RefusalCode> set_auto(Broker& broker, const std::string& session, bool on);
/// Deletes an inbox message (body emptied; the entry stays until expiry).
std::expected<void, RefusalCode> handle_delete(Broker& broker, const std::string& id);
/// Withdraws an outgoing message, with a `removed_by_person` notice.
std::expected<void, RefusalCode> handle_delete_outgoing(Broker& broker, const std::string& id);

/// The person approved the message `id`: an inbox message becomes ready, an
/// outgoing one is released to the next round. Wakes the send round. (The
/// control app's request to approve is `handle_approve`, which only asks.)
std::expected<void, RefusalCode> approve(Broker& broker, const std::string& id);
/// The person let `session` go on: its track goes and its held messages
/// without an origin flag are released (ready when automatic delivery is on).
std::expected<void, RefusalCode> resume(Broker& broker, const std::string& session);

}  // namespace bridge::broker
