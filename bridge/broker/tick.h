#pragma once
// The broker's tick: expiry and re-announcement on every tick period, and the
// send round that hands queued frames and due messages to the link.

#include <cstdint>
#include <memory>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "bridge/broker/broker.h"
#include "bridge/broker/state.h"

namespace bridge::broker {

/// The broker's tick task: expiry every tick period, and a send round on
/// every tick and wake-up, repeated until it yields nothing. Never returns;
/// ends when aborted.
asio::awaitable<void> tick_task(std::shared_ptr<Broker> broker);

/// Expiry and re-announcement, in this order: part sets, outgoing messages,
/// inbox entries, forgotten sessions, long-offline sessions, announcement.
void maintain(BrokerState& state, std::uint64_t now_ms);

/// The frames of one send round: queued frames first, then the parts of at
/// most 16 due messages by seq. Holds due messages for marked computers.
std::vector<OutgoingFrame> outbox_round(BrokerState& state, std::uint64_t now_ms);

/// Starts `task` on `executor` and keeps it in the broker's task set, after
/// dropping the tasks that have finished.
void spawn_tracked(Broker& broker, const asio::any_io_executor& executor, asio::awaitable<void> task);

}  // namespace bridge::broker
