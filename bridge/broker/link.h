#pragma once
// Exchange with other computers: the link helper's reports, frames on the
// bridge channel, outgoing messages given up and this computer's sessions as
// the others are told them. All but `handle_link_up` run with the state lock
// held by the caller.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "bridge/broker/broker.h"
#include "bridge/broker/state.h"
#include "bridge/link/link_port.h"
#include "bridge/link/wire.h"
#include "bridge/protocol/protocol.h"
#include "bridge/records/identity.h"
#include "bridge/records/records.h"
#include "bridge/records/sessions.h"

namespace bridge::broker {

/// Carries out one report of the link helper. Refused `not_allowed` when the
/// broker has no link handle and `bad_request` for usage that is not a list
/// of tool usages; otherwise none, and the send round is woken.
std::optional<RefusalCode> handle_link_up(Broker& broker, link::LinkUp up);

/// Takes one frame on the bridge channel from `from`: an acknowledgement of
/// an outgoing message (only from its target), another computer's sessions,
/// or a part of a message for a local session, answered once the message is
/// whole. A frame that cannot be read is ignored.
void receive_frame(BrokerState& state, const Serial& from, std::string_view body, bool over_internet, bool marked,
                   std::uint64_t now_ms);

/// Gives up the outgoing message `id` for `reason`: file removed, a notice,
/// the state saved, event `dropped`. Nothing when there is no such message.
void drop_outgoing(BrokerState& state, std::string_view id, records::DropReason reason, std::uint64_t now_ms);

/// This computer's sessions as other computers are told them, in name order.
std::vector<records::WireSession> own_wire_sessions(const BrokerState& state);

/// Queues this computer's session list for every connected computer.
void announce_sessions(BrokerState& state);

/// Queues one frame for `to`; beyond 4,096 queued frames the oldest goes.
void send_wire(BrokerState& state, const Serial& to, const wire::Wire& frame);

}  // namespace bridge::broker
