#pragma once
// The shared block of one person's broker (`Broker`), held by its tasks and
// connections, and what it takes from outside.
//
// Locking. `Broker::state` is a plain blocking lock. Every operation on the
// state takes it for its whole run (file writes, `save` and event sends
// included) and never holds it across a `co_await`, so no two operations on
// one person's state interleave. While it is held an operation may take the
// link port's own lock (`Link::computers`, `Link::is_marked`), never the
// other way round. Events are sent under the state lock, in the order of the
// changes they report; the send round is woken (`Broker::wake`) only after
// the lock is released. `next_connection` is an atomic counter; `asks`,
// `last_usage` and `tasks` each have a short lock of their own, never held
// together with another.

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "bridge/async/broadcast.h"
#include "bridge/async/notify.h"
#include "bridge/async/oneshot.h"
#include "bridge/async/permits.h"
#include "bridge/async/task_set.h"
#include "bridge/broker/settings.h"
#include "bridge/broker/state.h"
#include "bridge/link/link_port.h"
#include "bridge/usage/tracker.h"
#include "bridge/usage/usage.h"
#include "bridge/util/guarded.h"
#include "platform/clock.h"
#include "platform/io_error.h"
#include "platform/private_folder.h"
#include "platform/random.h"

namespace bridge::broker {

/// The person's answer to an ask, or that it was given on another computer.
struct AskAnswer {
  bool yes = false;
  bool elsewhere = false;
  bool operator==(const AskAnswer&) const = default;
};

/// What the broker takes from outside: the wall clock, the monotonic clock
/// of the usage refresh, the random source and the thread starter. All but
/// the starter must outlive the broker.
struct Environment {
  const platform::Clock* clock = &platform::system_clock();
  const platform::Clock* monotonic = &platform::steady_clock();
  platform::RandomSource* random = &platform::system_random();
  tracker::ThreadStarter threads = tracker::system_threads();
  /// How a standalone broker reads and repairs its folder's privacy: the
  /// system's way, unless a test gives recorded answers.
  platform::private_folder::Privacy folder_privacy = platform::private_folder::system_privacy();
  /// Where an operation that could not write one of the person's files
  /// tells so, at most once a minute (by `clock`) for each operation and
  /// error code; nowhere when empty.
  StoreFailureHook store_failed;
};

/// The tokens of a person's own pipe, one per role: 64 lowercase hex
/// characters each.
struct Tokens {
  std::string session;
  std::string control;
};

/// Two fresh tokens from 32 random bytes each; the random source's error
/// when it fails.
std::expected<Tokens, IoError> draw_tokens(platform::RandomSource& random);

/// The shared block of one person, held by its tasks and connections. Lives
/// until the service stops.
struct Broker {
  Broker(const BrokerSettings& settings, BrokerState opened, Tokens tokens, std::string endpoint,
         Environment environment);
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  /// The token of the role session on the person's own pipe.
  const std::string session_token;
  /// The token of the role control.
  const std::string control_token;
  /// The name of the person's own pipe; empty on the walled road.
  const std::string endpoint;
  /// When present, a control connection may become the link helper.
  const std::optional<link::LinkHandle> link;
  /// Read by the person's own pipe.
  const Duration hello_timeout;
  /// Read by the tick task.
  const Duration tick_period;
  /// The port the state holds; the tick sends frames through it.
  const std::shared_ptr<link::Link> link_port;
  /// A second handle of the state's event sender, for events sent without
  /// the state lock.
  const async::BroadcastSender<BridgeEvent> events;
  /// Clients of the person's own pipe before their hello.
  const async::Permits greeting{kGreetingPermits};
  /// Request loops of the person.
  const async::Permits requests{kRequestPermits};
  /// The broker's own usage readings.
  const std::shared_ptr<usage::UsageMonitor> usage;
  /// The person's state.
  Guarded<BrokerState> state;
  /// Wakes the send round; stores one wake-up.
  async::Notify wake;
  /// The broker's tracked tasks (the set has its own short lock).
  async::TaskSet tasks;
  /// Connection numbers and ask tokens, from 1.
  std::atomic<std::uint64_t> next_connection{1};
  /// Waiting `ask_about` requests by token.
  Guarded<std::map<std::uint64_t, async::OneshotSender<AskAnswer>>> asks;
  /// The link helper's last usage reading.
  Guarded<std::optional<usage::Snapshot>> last_usage;
  const bool walled;
  /// The wall clock and random source the operations use.
  const platform::Clock& clock;
  platform::RandomSource& random;
};

}  // namespace bridge::broker
