#pragma once
// Messages placed straight into a test broker's state and files, and the
// frames its state has queued for other computers, for the tests of the
// exchange, the tick, the sessions and the person's decisions.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "bridge/broker/state.h"
#include "bridge/store/store.h"
#include "bridge/link/wire.h"
#include "support/broker_fixture.h"

namespace testing_support {

/// The events `e...` in order, to compare with what a broker announced.
template <class... E>
std::vector<bridge::protocol::BridgeEvent> events_of(E... e) {
  return {bridge::protocol::BridgeEvent{std::move(e)}...};
}

/// A valid message id made from `n`.
inline std::string message_id(unsigned n) {
  char buf[33];
  std::snprintf(buf, sizeof buf, "%032x", n);
  return buf;
}

/// A local message for `session` in `state`, with seq `seq`.
inline bridge::records::InboxEntry inbox_entry(unsigned n, std::string session, std::uint64_t seq,
                                               bridge::records::MessageState state, std::uint64_t at_ms,
                                               std::string body = "hello") {
  bridge::records::InboxEntry e;
  e.id = message_id(n);
  e.seq = seq;
  e.session = std::move(session);
  e.from_session = "sender";
  e.from_computer = "Desk Top";
  e.from_serial = BrokerFixture::serial(0);
  e.here = true;
  e.sent_at_ms = e.received_at_ms = e.changed_at_ms = at_ms;
  e.state = state;
  e.body = std::move(body);
  return e;
}

/// A message for `to_session` on the computer `serial(computer)`, seq `seq`.
inline bridge::records::OutgoingMessage outgoing(unsigned n, unsigned computer, std::uint64_t seq,
                                                 std::uint64_t sent_at_ms, std::string body = "hello") {
  bridge::records::OutgoingMessage m;
  m.id = message_id(n);
  m.seq = seq;
  m.to_serial = BrokerFixture::serial(computer);
  m.to_computer = "laptop";
  m.to_session = "bob";
  m.from_session = "alice";
  m.sent_at_ms = sent_at_ms;
  m.body = std::move(body);
  return m;
}

/// Writes the entry's file and puts it in the state, as an accepted one is.
inline void put_inbox(BrokerFixture& f, bridge::records::InboxEntry e) {
  auto state = f.broker->state.lock();
  ASSERT_TRUE(bridge::store::write_inbox_entry(state->store, e).has_value());
  state->next_seq = std::max(state->next_seq, e.seq + 1);
  const std::string id = e.id;
  state->inbox.insert_or_assign(id, std::move(e));
}

/// Writes the message's file and puts it in the outbox, never sent yet.
inline void put_outgoing(BrokerFixture& f, bridge::records::OutgoingMessage m) {
  auto state = f.broker->state.lock();
  ASSERT_TRUE(bridge::store::write_outgoing(state->store, m).has_value());
  state->next_seq = std::max(state->next_seq, m.seq + 1);
  const std::string id = m.id;
  state->outbox[id] = bridge::broker::OutboxEntry{std::move(m), std::nullopt, false};
}

/// One frame queued for another computer, read back.
struct QueuedWire {
  bridge::Serial to;
  bridge::wire::Wire wire;
};

/// Reads the frames `frames` (from a round, or the state's queue).
inline std::vector<QueuedWire> read_frames(const std::vector<bridge::broker::OutgoingFrame>& frames) {
  std::vector<QueuedWire> out;
  for (const auto& f : frames) {
    auto w = bridge::wire::read_wire(f.text);
    EXPECT_TRUE(w.has_value()) << f.text;
    if (w) out.push_back({f.to, std::move(*w)});
  }
  return out;
}

/// Takes the frames queued in the state for the next send round.
inline std::vector<QueuedWire> take_queued(BrokerFixture& f) {
  auto state = f.broker->state.lock();
  std::vector<bridge::broker::OutgoingFrame> frames(state->outgoing_frames.begin(), state->outgoing_frames.end());
  state->outgoing_frames.clear();
  return read_frames(frames);
}

}  // namespace testing_support
