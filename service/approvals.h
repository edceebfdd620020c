#pragma once
// A person's approval state: everything that needs the person, behind its
// own plain lock (`Person::approvals`): the questions of the person's own
// broker, the asks of other computers' brokers, pairings waiting for
// confirmation, what the person declined, the lasting decisions, the
// approval window's state and the traffic with other computers' brokers.
// Who changes what:
//   - the event task queues person questions (`enqueue_question`) and
//     clears `give_up` when something new waits;
//   - consent messages from other computers add pairing candidates and
//     foreign asks, record introductions and answers;
//   - the window's connection asks which question to show, hands in the
//     answers, and moves `window` to connected and back to none;
//   - the window start reads it to decide whether and how to launch, and
//     records launches in `launch_times`, `last_launch_accepted`, `window`,
//     `own_desktop`, `always_own_desktop` and `give_up`, and what it told
//     in `told`;
//   - the window's connection clears `told` when a window connects.
// Nothing in it is saved except `trusted_brokers` (trusted-brokers.json) and
// `files_from` (files-from.json); both are loaded when the person starts.
//
// Locking. The `Approvals` lock is never held across a wait. Lock order,
// outermost first: the host's people lock (released before this one is
// taken), `Approvals`, the host's pending launches, the broker's state lock,
// the link port's lock. No code takes them in another order.
//
// Instants in `Approvals` are milliseconds of the monotonic clock
// `Person::steady`.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include "bridge/link/pairing.h"
#include "bridge/link/pairing_crypto.h"
#include "service/files_from.h"
#include "service/person_questions.h"
#include "service/window_lines.h"

namespace host {

/// Person questions queued at most; a further one is dropped.
inline constexpr std::size_t kMaxQuestions = 16;
/// Asks of other computers' brokers queued at most.
inline constexpr std::size_t kMaxForeignAsks = 32;

/// The state of the person's approval window.
struct WindowState {
  /// No window runs and none is being started.
  struct None {
    bool operator==(const None&) const = default;
  };
  /// The launcher was asked to start one at `since_ms`; it has not connected.
  struct Launching {
    std::uint64_t since_ms = 0;
    bool operator==(const Launching&) const = default;
  };
  /// A window proved its nonce and is connected.
  struct Connected {
    bool operator==(const Connected&) const = default;
  };

  std::variant<None, Launching, Connected> value;

  bool is_none() const { return std::holds_alternative<None>(value); }
  bool operator==(const WindowState&) const = default;
};

/// A question another computer's broker put to this person.
struct ForeignAsk {
  /// The serial of the asking computer, as received.
  std::string from;
  /// The ask's own id.
  std::string asking;
  /// What it is about on the asking computer (a message id or question key).
  std::string id;
  /// What the window shows; its id is "foreign:<asking>".
  ConsentQuestion question;
  /// Shown only by a window on its own desktop (the ask carried a lasting
  /// headline).
  bool marked = false;

  bool operator==(const ForeignAsk&) const = default;
};

/// A pairing that waits for the person to compare the code on both screens.
struct PairingCandidate {
  std::string serial;  // as received
  std::string sign;    // the other broker's public keys
  std::string seal;
  std::string code;    // the number both screens show

  bool operator==(const PairingCandidate&) const = default;
};

/// The other broker's half of an introduction, once it arrived.
struct IntroductionPeer {
  bridge::pairing::PublicKeys keys;
  std::string commit;
  bool operator==(const IntroductionPeer&) const = default;
};

/// An introduction of this broker to another computer's, in progress.
struct Introduction {
  /// This broker's nonce and its commitment; only the commitment has left.
  bridge::pairing::Promise promise;
  /// None when made here; filled when the other broker's introduction comes.
  std::optional<IntroductionPeer> peer;
  /// When this broker's introduction was sent (monotonic ms).
  std::uint64_t sent_at_ms = 0;
};

/// An ask this broker sent to another computer.
struct SentAsk {
  /// What it is about: a message id, or the key of a queued person question.
  std::string id;
  /// The serial of the computer asked.
  std::string computer;

  bool operator==(const SentAsk&) const = default;
};

/// Why the person's window is not coming, as last told to the control app
/// and the console, and the login session it was told for.
struct ToldGiveUp {
  /// The console line without the program's name.
  std::string line;
  std::uint32_t session = 0;
  bool operator==(const ToldGiveUp&) const = default;
};

/// A person's approval state. Members in the order of the model.
struct Approvals {
  /// When the recent windows were launched (monotonic ms), oldest first.
  std::deque<std::uint64_t> launch_times;
  /// Whether the launcher accepted the newest launch of `launch_times`
  /// (a refused one was told with its own cause).
  bool last_launch_accepted = false;
  /// When a launched window last connected (monotonic ms); none before the
  /// first. Tells whether any of `launch_times` brought a window.
  std::optional<std::uint64_t> window_connected_ms;
  /// Introductions accepted from other computers (monotonic ms), oldest first.
  std::deque<std::uint64_t> introduction_times;
  /// Other computers' questions, in arrival order; at most `kMaxForeignAsks`.
  std::deque<ForeignAsk> foreign_asks;
  /// The person's own questions, in arrival order; at most `kMaxQuestions`.
  std::deque<QueuedQuestion> questions;
  /// The person's session on the display, known from the broker-socket
  /// connections; none until the first.
  std::optional<std::uint32_t> session;
  WindowState window;
  /// What the person said no to: message ids, and "trust:<grouped serial>".
  std::set<std::string> declined;
  /// Other computers' brokers whose keys the person confirmed.
  bridge::pairing::TrustedBrokers trusted_brokers;
  /// Grouped serials of computers whose files may come in without asking.
  FilesFrom files_from;
  /// Pairings waiting for confirmation, by grouped serial.
  std::map<std::string, PairingCandidate> pairings;
  /// Introductions in progress, by serial text.
  std::map<std::string, Introduction> introductions;
  /// Computers this broker introduced itself to (or answered), by serial
  /// text; not introduced to again while in it.
  std::set<std::string> introduced;
  /// Asks sent to other computers, by ask id.
  std::map<std::string, SentAsk> asks_sent;
  /// While true, no window is launched.
  bool give_up = false;
  /// The last reason told for a window that is not coming; the same reason
  /// again is not told again. None before the first and since a window
  /// connected; one told for another session than `session` no longer
  /// counts.
  std::optional<ToldGiveUp> told;
  /// The window of the last launch runs on its own desktop.
  bool own_desktop = false;
  /// The policy's always-own-desktop value at the last launch.
  bool always_own_desktop = false;
};

/// The approval state of a person who starts: everything empty but the
/// trusted brokers and the files-from set, read from the person's folder.
Approvals load_approvals(const std::filesystem::path& folder);

}  // namespace host
