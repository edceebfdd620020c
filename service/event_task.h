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

#include "bridge/protocol/protocol.h"
#include "service/approvals.h"
#include "service/host_state.h"

namespace host {

/// The period of the task's own tick.
inline constexpr std::chrono::milliseconds kEventTaskTick{3'000};

/// Does what one event asks of the person's approvals, then checks the
/// window where the event may have brought something to show.
void handle_event(HostState& host, const Person& person, const bridge::protocol::BridgeEvent& event);

/// The task: subscribes to the person's events, starts the interval (first
/// tick at once) and handles whichever of tick and event comes first, until
/// the broadcast closes. Races two waits, so it must run on a strand.
asio::awaitable<void> run_event_task(Person person, std::shared_ptr<HostState> host,
                                     std::chrono::milliseconds tick = kEventTaskTick);

}  // namespace host
