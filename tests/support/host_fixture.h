#pragma once
// A person as the service host serves one, for tests of the approval work:
// the person of `PersonFixture` (a real broker on a temporary folder, its
// approval state and keys, a manual monotonic clock), whose login session is
// known, and a host state whose launcher is a scripted stand-in; with
// helpers that put waiting messages into the broker.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/async/notify.h"
#include "bridge/broker/sessions.h"
#include "bridge/link/pairing.h"
#include "platform/clock.h"
#include "service/host_state.h"
#include "service/person.h"
#include "service/question_text.h"
#include "support/broker_fixture.h"
#include "support/person_fixture.h"
#include "support/launcher_standin.h"

namespace testing_support {

class HostFixture {
 public:
  /// The login session the person's connections recorded.
  static constexpr std::uint32_t kSession = 7;

  HostFixture() {
    person.approvals->lock()->session = kSession;

    host::WindowClient client;
    client.account = "mirelot-consent";
    client.launcher = launcher.launcher();
    client.policy_flags = [this] { return policy_flags; };
    client.console = [this](const std::string& line) {
      std::lock_guard lock(console_mutex_);
      console_.push_back(line);
    };
    host = host::make_host_state(b.dir.path(), "mirelot", "Desk Top", std::move(client));
  }

  /// A message id made from `n`: 32 lowercase hex characters.
  static std::string id(std::uint64_t n) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out(32, '0');
    for (int i = 31; i >= 0 && n > 0; --i, n >>= 4) out[i] = kHex[n & 15];
    return out;
  }

  /// Its id is `id(seq)`.
  std::string add_waiting(std::uint64_t seq, const std::string& session = "bob", const std::string& body = "hello") {
    const std::string id = HostFixture::id(seq);
    bridge::records::InboxEntry e;
    e.id = id;
    e.seq = seq;
    e.session = session;
    e.from_session = "alice";
    e.from_tool = bridge::records::Tool::Codex;
    e.from_computer = "Desk Top";
    e.here = true;
    e.sent_at_ms = e.received_at_ms = e.changed_at_ms = b.clock.now_ms();
    e.state = bridge::records::MessageState::Waiting;
    e.body = body;
    auto state = b.broker->state.lock();
    EXPECT_TRUE(bridge::store::write_inbox_entry(state->store, e));
    state->inbox.insert_or_assign(id, e);
    state->next_seq = std::max(state->next_seq, seq + 1);
    return id;
  }

  /// A message of `from` for the session `to` on another computer, held in
  /// the outbox until the person approves it.
  /// Its id is `id(seq)`.
  std::string add_held_outgoing(std::uint64_t seq, const std::string& from = "alice", const std::string& to = "carol") {
    const std::string id = HostFixture::id(seq);
    bridge::records::OutgoingMessage m;
    m.id = id;
    m.seq = seq;
    m.to_serial = BrokerFixture::serial(1);
    m.to_computer = "Laptop";
    m.to_session = to;
    m.from_session = from;
    m.from_tool = bridge::records::Tool::Cursor;
    m.sent_at_ms = b.clock.now_ms();
    m.waiting_for_person = true;
    m.body = "please look";
    auto state = b.broker->state.lock();
    EXPECT_TRUE(bridge::store::write_outgoing(state->store, m));
    state->outbox[id] = bridge::broker::OutboxEntry{m, std::nullopt, false};
    state->next_seq = std::max(state->next_seq, seq + 1);
    return id;
  }

  /// A person question under `key` (an automatic-delivery question).
  host::QueuedQuestion person_question(const std::string& session) {
    std::string key = "lasting:auto:" + session;
    return host::QueuedQuestion{
        key, host::make_question(key, "Let it?", "hint"),
        host::PersonQuestionKind{host::PersonQuestionKind::SetAuto{session}}, true};
  }

  /// A control app's ask put to the person, with its token and the end
  /// where its answer arrives.
  struct Ask {
    std::uint64_t token = 0;
    bridge::async::OneshotReceiver<bridge::broker::AskAnswer> answer;
  };
  Ask ask(bridge::protocol::AppAsk what, bool may_answer_elsewhere = false) {
    const std::uint64_t token = b.broker->next_connection.load();
    auto receiver = bridge::broker::handle_ask_about(*b.broker, std::move(what), may_answer_elsewhere);
    return Ask{token, std::move(receiver)};
  }

  /// The notices the broker keeps.
  std::size_t notice_count() { return b.broker->state.lock()->notices.size(); }

  /// The person and its broker.
  PersonFixture b;
  host::Person& person = *b.person;
  /// The monotonic clock of the window launches, and the random source of
  /// their nonces.
  platform::ManualClock& monotonic = b.steady;
  CountingRandom& random = b.random;
  LauncherStandIn launcher;
  /// What the policy values give, read at each launch.
  std::uint32_t policy_flags = 0;
  std::shared_ptr<host::HostState> host;

  /// The lines written at the console so far, in order.
  std::vector<std::string> console() {
    std::lock_guard lock(console_mutex_);
    return console_;
  }

 private:
  std::mutex console_mutex_;
  std::vector<std::string> console_;
};

}  // namespace testing_support
