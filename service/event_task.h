#pragma once
// The person's event task: turns what the person's broker announces into
// approval work.
//
// One task per person listens to the broker's event broadcast. It queues the
// person's questions (automatic delivery, a stopped session going on, the
// control app's asks), hands consent messages from other computers' brokers
// to their handler, answers the control app's `files_known_from` at once,
// forgets unpaired computers, and makes sure the approval window is started
// whenever something waits. Every 3 seconds it also keeps the asks to other
// computers in step and checks the window, so a launch that was put off is
// made even when no event comes. A stretch of events lost because the task
// fell behind is not reconstructed: the task only treats it as a message
// that needs approval.

#include <asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <variant>

#include "bridge/async/broadcast.h"
#include "bridge/async/interval.h"
#include "bridge/protocol/protocol.h"
#include "service/host_state.h"
#include "service/person.h"

namespace host {

/// The period of the task's own tick.
inline constexpr std::chrono::milliseconds kEventTaskTick{3'000};

/// The event task's interval came due at `at`.
struct Tick {
  bridge::async::Interval::Clock::time_point at;
  bool operator==(const Tick&) const = default;
};

/// What the person's event task wakes up for: an event, the news that it
/// fell behind the broadcast, the news that no sender is left, or a tick.
using EventOrTick = std::variant<bridge::protocol::BridgeEvent, bridge::async::Lagged, bridge::async::Closed, Tick>;

/// Waits for the first of the next broadcast item and the next tick and takes
/// it. On each poll a coin decides which source is polled first, so that
/// when both are ready each is taken first with even chance and neither
/// starves the other. Only the item returned is taken; the other stays for
/// the next call. Races two waits, so it must run on a strand.
asio::awaitable<EventOrTick> next_event_or_tick(bridge::async::BroadcastReceiver<bridge::protocol::BridgeEvent>& events,
                                                bridge::async::Interval& interval);

/// Does what one event asks of the person's approvals, then checks the
/// window where the event may have brought something to show.
void handle_event(HostState& host, const Person& person, const bridge::protocol::BridgeEvent& event);

/// The task: subscribes to the person's events, starts the interval (first
/// tick at once) and handles whichever of tick and event comes first, until
/// the broadcast closes. Races two waits, so it must run on a strand.
asio::awaitable<void> run_event_task(Person person, std::shared_ptr<HostState> host,
                                     std::chrono::milliseconds tick = kEventTaskTick);

}  // namespace host
