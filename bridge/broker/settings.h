#pragma once
// The fixed settings of one person's broker: its periods and limits, with the
// documented defaults that tests shorten, and the limits no setting changes.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "bridge/link/link_port.h"
#include "bridge/usage/tracker.h"

namespace bridge::broker {

/// A period of the broker: whole seconds and nanoseconds. The defaults are
/// whole seconds; tests shorten them to milliseconds.
struct Duration {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;

  static constexpr Duration of_seconds(std::uint64_t s) { return Duration{s, 0}; }
  static constexpr Duration of_ms(std::uint64_t ms) {
    return Duration{ms / 1000, static_cast<std::uint32_t>(ms % 1000) * 1'000'000u};
  }

  /// seconds × 1,000 + nanos ÷ 1,000,000, saturating at the largest u64.
  std::uint64_t ms() const;
  /// The same for timers, saturating at the largest signed count.
  std::chrono::milliseconds chrono() const;

  bool operator==(const Duration&) const = default;
};

/// The limits and periods the operations read from `BrokerState::limits`.
struct Limits {
  /// An outgoing message not acknowledged within it is given up.
  Duration outgoing_max_age = Duration::of_seconds(604'800);
  /// An inbox entry still waiting or ready after it is dropped.
  Duration inbox_undelivered_max_age = Duration::of_seconds(604'800);
  /// Finished inbox entries and long-unseen sessions are removed after it.
  Duration kept_after_done = Duration::of_seconds(691'200);
  /// Offline time after which an idle session counts as long offline.
  Duration name_memory = Duration::of_seconds(86'400);
  /// Idle time after which a loop-guard track starts again.
  Duration guard_window = Duration::of_seconds(3'600);
  /// Least time between two announcements of the sessions; also the re-send
  /// interval of outgoing messages.
  Duration announce_interval = Duration::of_seconds(30);
  /// Period of the broker's tick.
  Duration tick_period = Duration::of_seconds(5);
  /// First-line deadline on the person's own pipe.
  Duration hello_timeout = Duration::of_seconds(3);
  /// Least time between two usage refreshes.
  Duration usage_interval = Duration::of_seconds(15);
  /// Messages the outbox may hold.
  std::uint64_t outbox_max_messages = 4'096;
  /// Body bytes the outbox may hold.
  std::uint64_t outbox_max_bytes = 67'108'864;
  /// Waiting and ready messages one receiving session may hold.
  std::uint64_t inbox_max_messages = 500;
  /// Messages held for the person per other computer, in each direction.
  std::uint64_t per_computer_max = 32;
  /// Body bytes one receiving session's inbox may hold.
  std::uint64_t inbox_max_bytes = 33'554'432;
  /// Finished (delivered or deleted) entries one receiving session keeps.
  std::uint64_t inbox_total_max = 2'000;
  /// Rounds after which the loop guard stops a conversation.
  std::uint32_t guard_max_rounds = 20;

  bool operator==(const Limits&) const = default;
};

/// The longest message body, in bytes after cleaning.
inline constexpr std::size_t kMaxBodyBytes = 262'144;
/// Notices kept in the ring; the oldest go first.
inline constexpr std::size_t kMaxNotices = 200;
/// Capacity of a person's event broadcast.
inline constexpr std::size_t kEventCapacity = 256;
/// Clients of a standalone broker's own pipe before their hello.
inline constexpr std::size_t kGreetingPermits = 16;
/// Request loops of one person.
inline constexpr std::size_t kRequestPermits = 256;
/// Body bytes one `read_inbox` hands over, unless its first message alone is
/// longer.
inline constexpr std::uint64_t kDeliveryBudget = 1'048'576;

/// A person's broker settings. Made only by `default_settings`; fixed once
/// the broker is built.
struct BrokerSettings {
  /// The person's folder.
  std::filesystem::path root;
  /// This computer's name as the host knows it.
  std::string computer_name;
  /// The person's link handle; the host sets it before the broker is built.
  std::optional<link::LinkHandle> link;
  Limits limits;
  /// What a usage refresh runs: no probes, a deadline of 1 s.
  std::shared_ptr<const tracker::TrackerConfig> tracker;
  /// The walled road: served through the service pipe, no access files,
  /// ask_about allowed. False for a standalone broker.
  bool walled = true;
};

/// The settings with every default, for the person folder `root`.
BrokerSettings default_settings(std::filesystem::path root, std::string computer_name);

}  // namespace bridge::broker
