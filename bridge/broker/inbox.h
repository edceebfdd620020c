#pragma once
// Reading the inbox: a session's delivery, and recording it once the client
// has read it or handing it back when it could not be written.

#include <string>
#include <vector>

#include "bridge/broker/broker.h"
#include "bridge/protocol/protocol.h"

namespace bridge::broker {

/// Hands the session its ready messages, oldest first, framed, up to
/// `kDeliveryBudget` body bytes (the first message always), marks them
/// delivered in memory, and hands over its unread notices. `Reply::Delivery`,
/// or `Reply::Refused` with not_registered or failed. The messages' files
/// keep saying ready until `record_delivered` or `return_undelivered`.
protocol::Reply handle_read_inbox(Broker& broker, const std::string& session);

/// Writes the files of a delivery the client has read: those of the listed
/// messages still delivered to `session` now say delivered. A failed write
/// is ignored (the file says ready, so a restart hands the message over
/// again).
void record_delivered(Broker& broker, const std::string& session,
                      const std::vector<protocol::DeliveredMessage>& messages);

/// Makes the listed messages ready again after their delivery could not be
/// written to the client: only those still delivered to `session`.
void return_undelivered(Broker& broker, const std::string& session,
                        const std::vector<protocol::DeliveredMessage>& messages);

}  // namespace bridge::broker
