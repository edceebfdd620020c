#pragma once
// A person's broker for tests: a real folder in a temporary directory, a
// manual clock, a random source that can be told to fail, a real link port
// whose list of other computers the test sets, and a subscriber on the event
// broadcast that records what the broker announced.
//
//   BrokerFixture f;                 // opened on an empty folder
//   f.add_session("alice", Tool::Codex, /*auto_delivery=*/true);
//   f.set_computers({f.computer(1, "laptop")});
//   auto sent = broker::handle_send(*f.broker, "alice", "bob", std::nullopt, "hi");
//   f.take_events();                 // everything announced since the last call
//
// `reopen()` drops the broker and opens a new one on the same folder, as a
// restart does.

#include <gtest/gtest.h>

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "bridge/broker/broker.h"
#include "bridge/records/identity.h"
#include "bridge/link/link_port.h"
#include "platform/clock.h"
#include "support/temp_dir.h"

namespace testing_support {

/// A random source whose every fill differs from all earlier ones (a
/// counter, low byte last), so that thousands of message ids stay unique;
/// `fail` makes every later fill fail.
class CountingRandom final : public platform::RandomSource {
 public:
  std::expected<void, platform::IoError> fill(std::span<std::byte> out) override {
    if (failing_) return std::unexpected(platform::io_error(platform::IoKind::Other, "no randomness"));
    std::uint64_t n = ++fills_;
    for (std::size_t i = out.size(); i-- > 0;) {
      out[i] = std::byte(n & 0xFF);
      n >>= 8;
    }
    return {};
  }
  void fail(bool on = true) { failing_ = on; }
  std::uint64_t fills() const { return fills_; }

 private:
  bool failing_ = false;
  std::uint64_t fills_ = 0;
};

class BrokerFixture {
 public:
  /// 2026-01-01T00:00:00Z; any fixed time will do.
  static constexpr std::uint64_t kStartMs = 1'767'225'600'000;

  /// Opens the broker at once unless `open_now` is false (so a test can put
  /// files in the folder or change the settings first, then call `open`).
  explicit BrokerFixture(bool open_now = true)
      : clock(kStartMs),
        link(std::make_shared<bridge::link::LinkHandle>(serial(0))),
        settings(bridge::broker::default_settings(dir.path() / "person", "Desk Top")) {
    settings.link = *link;
    if (open_now) open();
  }

  /// A valid serial made from `n`: serial(0) is this computer's.
  static bridge::Serial serial(unsigned n) {
    std::string text(20, '0');
    for (int i = 19; i >= 0 && n > 0; --i, n /= 32) text[i] = bridge::identity::kAlphabet[n % 32];
    text[0] = 'A';  // never all zeros, never equal to a small number's serial of another width
    return *bridge::identity::parse_serial(text);
  }

  /// A row of the link helper's list for the computer `serial(n)`.
  static bridge::link::LinkComputer computer(unsigned n, std::string name, bool connected = true,
                                             bool marked = false, bool over_internet = false) {
    return bridge::link::LinkComputer{serial(n), std::move(name), connected, over_internet, marked};
  }

  /// Opens (or, after `close`, opens again) the broker on the folder.
  /// Fails the test when the open fails.
  void open() {
    auto store = bridge::store::open(settings.root);
    ASSERT_TRUE(store.has_value()) << store.error().text();
    bridge::async::BroadcastSender<bridge::broker::BridgeEvent> sender(bridge::broker::kEventCapacity);
    events.emplace(sender.subscribe());
    auto state = bridge::broker::open(*store, settings, link, sender, clock.now_ms());
    ASSERT_TRUE(state.has_value()) << state.error().text();
    bridge::broker::Environment env;
    env.clock = &clock;
    env.random = &random;
    env.store_failed = store_failed;
    broker = std::make_shared<bridge::broker::Broker>(settings, std::move(*state),
                                                      bridge::broker::Tokens{"s", "c"}, "", std::move(env));
  }

  /// Drops the broker (and the event subscriber), as a stop does.
  void close() {
    broker.reset();
    events.reset();
  }

  /// Drops the broker and opens a new one on the same folder.
  void reopen() {
    close();
    open();
  }

  /// Registers `name` directly in the state, offline, as a saved session would be.
  void add_session(const std::string& name, bridge::records::Tool tool = bridge::records::Tool::Claude,
                   bool auto_delivery = true) {
    auto state = broker->state.lock();
    state->sessions[name] =
        bridge::records::Session{name, tool, auto_delivery, clock.now_ms(), std::nullopt};
  }

  /// Replaces the link helper's list of other computers.
  void set_computers(std::vector<bridge::link::LinkComputer> rows) {
    link->update(serial(0), std::move(rows), std::nullopt);
  }

  /// Sets the sessions another computer announced.
  void announce(unsigned n, std::vector<std::string> names) {
    std::vector<bridge::records::WireSession> list;
    for (auto& name : names) list.push_back({std::move(name), bridge::records::Tool::Claude, true, false});
    auto state = broker->state.lock();
    state->computers[serial(n)] = std::move(list);
  }

  /// A message id made from `n` (never one the broker's random source gives).
  static std::string message_id(std::uint64_t n) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string id(32, '0');
    id[0] = 'f';
    for (int i = 31; i > 0 && n > 0; --i, n /= 16) id[i] = kDigits[n % 16];
    return id;
  }

  /// Puts an inbox entry with id `message_id(seq)` straight into the state
  /// (no file), for filling inboxes; a message from "other" here.
  /// `edit` sets further fields before the entry goes in.
  const bridge::records::InboxEntry& put_inbox(std::uint64_t seq, const std::string& session,
                                               bridge::records::MessageState st, std::string body = "x",
                                               const std::function<void(bridge::records::InboxEntry&)>& edit = {}) {
    bridge::records::InboxEntry e;
    e.id = message_id(seq);
    e.seq = seq;
    e.session = session;
    e.from_session = "other";
    e.from_computer = "Desk Top";
    e.from_serial = serial(0);
    e.here = true;
    e.state = st;
    e.body = std::move(body);
    if (edit) edit(e);
    auto state = broker->state.lock();
    return state->inbox.insert_or_assign(e.id, e).first->second;
  }

  /// Every event announced since the last call, in order.
  std::vector<bridge::broker::BridgeEvent> take_events() {
    std::vector<bridge::broker::BridgeEvent> out;
    while (auto item = events->try_receive()) {
      if (auto* e = std::get_if<bridge::broker::BridgeEvent>(&*item)) out.push_back(std::move(*e));
    }
    return out;
  }

  std::filesystem::path folder() const { return settings.root; }

  TempDir dir;
  platform::ManualClock clock;
  CountingRandom random;
  std::shared_ptr<bridge::link::LinkHandle> link;
  bridge::broker::BrokerSettings settings;
  /// Where the broker opened next tells the writes it could not make; none
  /// unless a test sets it.
  bridge::broker::StoreFailureHook store_failed;
  std::optional<bridge::async::BroadcastReceiver<bridge::broker::BridgeEvent>> events;
  std::shared_ptr<bridge::broker::Broker> broker;
};

}  // namespace testing_support
