// Reading the inbox: a session takes its ready messages, framed, on its own
// turn; a delivery whose reply could not be written is handed back.
//
// A delivery becomes delivered in memory at once, so no other read takes the
// same messages, but its files say delivered only once the client has read
// the reply (`record_delivered`). Until then they still say ready: a broker
// killed in between hands the same batch over again after its restart, so a
// reader may see the one batch that was in flight twice, and never loses it.
// For the same reason its messages are in flight in the inbox table until
// then: the inbox limits neither empty nor drop them before the reader has
// them.

#include <utility>
#include <vector>

#include "bridge/broker/inbox.h"
#include "bridge/broker/frame.h"
#include "bridge/util/ids.h"

namespace bridge::broker {

namespace {

using records::MessageState;

protocol::DeliveredMessage delivered_view(const records::InboxEntry& e, std::string_view code) {
  return protocol::DeliveredMessage{
      .id = e.id,
      .from_session = e.from_session,
      .from_tool = e.from_tool,
      .from_computer = e.from_computer,
      .here = e.here,
      .over_internet = e.over_internet,
      .sent_at_ms = e.sent_at_ms,
      .framed = frame::frame_message(e.from_session, e.from_computer, e.body, e.from_tool, e.here,
                                     e.over_internet, e.approved, code),
  };
}

}  // namespace

protocol::Reply handle_read_inbox(Broker& broker, const std::string& session) {
  using protocol::Reply;
  auto state = broker.state.lock();
  const std::uint64_t now_ms = broker.clock.now_ms();
  if (!state->sessions.contains(session)) return Reply{Reply::Refused{RefusalCode::NotRegistered}};
  // One code for the whole delivery, so that no message can name the tag
  // of another.
  auto code = ids::random_hex(ids::kFrameCodeBytes, broker.random);
  if (!code) return Reply{Reply::Refused{RefusalCode::Failed}};

  // The session's ready messages in acceptance order, copied out: taking
  // one changes the index.
  const InboxTable::SessionIndex& index = state->inbox.of_session(session);
  const std::uint64_t waiting = index.waiting;
  std::vector<std::string> ready;
  std::uint64_t bytes = 0;
  Reply::Delivery delivery;
  for (const auto& [seq, id] : index.ready) {
    bytes += state->inbox.at(id).body.size();
    // The first message goes whatever its size; the others while the
    // bodies fit the budget.
    if (!ready.empty() && bytes > kDeliveryBudget) {
      delivery.more = true;
      break;
    }
    ready.push_back(id);
  }
  for (const auto& id : ready) {
    state->inbox.set_in_flight(id, true);
    state->inbox.change(id, [&](records::InboxEntry& e) {
      e.state = MessageState::Delivered;
      e.changed_at_ms = now_ms;
      delivery.messages.push_back(delivered_view(e, *code));
    });
  }
  for (const auto& m : delivery.messages) {
    state->events.send(BridgeEvent{BridgeEvent::Delivered{m.id, session}});
  }
  delivery.waiting = waiting;

  for (auto& n : state->notices) {
    if (n.read || n.session != session) continue;
    n.read = true;
    delivery.notices.push_back(n);
  }
  if (!delivery.notices.empty()) save_telling(*state, StoreOperation::Read);

  auto track = state->guard.tracks.find(session);
  delivery.stopped = track != state->guard.tracks.end() && track->second.stopped;
  return Reply{std::move(delivery)};
}

namespace {

// Ends the flight of the entries of `messages` that are `session`'s,
// whatever became of them meanwhile, and hands those still delivered to
// `each`; found under the lock.
template <class Each>
void land_delivery(BrokerState& state, const std::string& session,
                   const std::vector<protocol::DeliveredMessage>& messages, Each each) {
  for (const auto& m : messages) {
    auto it = state.inbox.find(m.id);
    if (it == state.inbox.end() || it->second.session != session) continue;
    state.inbox.set_in_flight(m.id, false);
    const records::InboxEntry& e = it->second;
    if (e.state == MessageState::Delivered) each(e);
  }
}

}  // namespace

void record_delivered(Broker& broker, const std::string& session,
                      const std::vector<protocol::DeliveredMessage>& messages) {
  auto state = broker.state.lock();
  std::vector<const records::InboxEntry*> delivered;
  land_delivery(*state, session, messages, [&](const records::InboxEntry& e) { delivered.push_back(&e); });
  const auto written = store::write_inbox_entries(state->store, delivered);
  for (std::size_t i = 0; i < written.size(); ++i) {
    if (written[i]) continue;
    tell_store_failure(*state, StoreOperation::Read, store::message_file(state->store, "inbox", delivered[i]->id),
                       written[i].error());
    break;
  }
}

void return_undelivered(Broker& broker, const std::string& session,
                        const std::vector<protocol::DeliveredMessage>& messages) {
  auto state = broker.state.lock();
  const std::uint64_t now_ms = broker.clock.now_ms();
  // The files normally still say ready; writing them again also mends one
  // that another change wrote while the delivery was in flight.
  land_delivery(*state, session, messages, [&](const records::InboxEntry& e) {
    const std::string id = e.id;
    state->inbox.change(id, [&](records::InboxEntry& back) {
      back.state = MessageState::Ready;
      back.changed_at_ms = now_ms;
      (void)store::write_inbox_entry(state->store, back);
    });
  });
}

}  // namespace bridge::broker
