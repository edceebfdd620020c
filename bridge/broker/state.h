#pragma once
// The person's whole message and session state (`BrokerState`), opened from
// the person's folder and saved back, with the loop guard, the notices ring
// and the small rules several operations share. Every function that takes a
// `BrokerState` runs with the state lock held by its caller.
//
// Persistence. Message files are written by the operations that change them
// (one atomic replace each); everything else (sessions, known computers,
// loop-guard tracks, notices) reaches state.json through `save`. When a
// message file cannot be written, the change already made in memory stays.

#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/async/broadcast.h"
#include "bridge/broker/inbox_table.h"
#include "bridge/broker/settings.h"
#include "bridge/link/link_port.h"
#include "bridge/link/wire.h"
#include "bridge/protocol/protocol.h"
#include "bridge/records/identity.h"
#include "bridge/records/notices.h"
#include "bridge/records/records.h"
#include "bridge/records/sessions.h"
#include "bridge/store/store.h"
#include "platform/io_error.h"

namespace bridge::broker {

using platform::IoError;
using protocol::BridgeEvent;
using protocol::RefusalCode;

/// The loop guard: per local session, how often it received an automatically
/// deliverable message right after sending one, with no pause longer than
/// the window. The `max_rounds`th such round trip stops automatic delivery to
/// that session until the person resumes it.
class LoopGuard {
 public:
  enum class Verdict : std::uint8_t { GoOn, StoppedNow, AlreadyStopped };
  struct Arrival {
    Verdict verdict = Verdict::GoOn;
    std::uint32_t rounds = 0;
    bool operator==(const Arrival&) const = default;
  };

  std::uint64_t window_ms = 3'600'000;
  records::Guard tracks;
  std::uint32_t max_rounds = 20;

  /// Notes an eligible message arriving for `session`: a round is counted
  /// when the session's last note was a send within the window; after a
  /// pause longer than the window counting starts again. A stopped track
  /// stays as it is.
  Arrival note_arrival(const std::string& session, std::uint64_t now_ms);
  /// Notes a message sent by `session` (also on a stopped track, whose
  /// rounds are then kept).
  void note_sent(const std::string& session, std::uint64_t now_ms);
};

/// A message for another computer with what only memory keeps of it.
struct OutboxEntry {
  records::OutgoingMessage message;
  /// When the send round last handed it to the link helper; none at first.
  std::optional<std::uint64_t> last_sent_ms;
  /// The person approved sending it.
  bool person_approved = false;

  bool operator==(const OutboxEntry&) const = default;
};

/// A broker-to-broker frame waiting for the send round.
struct OutgoingFrame {
  Serial to;
  std::string text;

  bool operator==(const OutgoingFrame&) const = default;
};

/// The operations whose failed writes are told at the console: a disk that
/// is full or read-only shows to a client only as `failed`.
enum class StoreOperation : std::uint8_t {
  /// A message stored in a session's inbox here or in the outbox.
  Send,
  /// What a read of the inbox leaves: its messages delivered, its notices
  /// read.
  Read,
  /// An inbox message deleted.
  Delete,
};

/// How a console line names the operation.
std::string_view operation_name(StoreOperation operation);

/// A file an operation could not write, and the system's error.
struct StoreFailure {
  StoreOperation operation = StoreOperation::Send;
  std::filesystem::path file;
  IoError error;
};

/// Where failed writes are told.
using StoreFailureHook = std::function<void(const StoreFailure&)>;

/// The person's state; touched only under `Broker::state`'s lock.
struct BrokerState {
  /// Where state.json, inbox/ and outbox/ lie.
  store::Store store;
  /// The person's folder; trusted.json is read from it.
  std::filesystem::path folder;
  /// This computer's serial; replaced by the link helper's own serial when
  /// it reports one.
  Serial own_serial;
  /// This computer's name as local messages carry it (a display name).
  std::string computer_label;
  /// At most `kMaxNotices`, oldest first; added through `push_notice`.
  std::deque<records::Notice> notices;
  /// Frames waiting for the send round.
  std::deque<OutgoingFrame> outgoing_frames;
  Limits limits;
  /// The link port.
  std::shared_ptr<link::Link> link;
  /// Every operation under the lock sends its events here.
  async::BroadcastSender<BridgeEvent> events{kEventCapacity};
  /// Reassembly of messages from other computers.
  wire::PartTable part_sets;
  /// The registered AI sessions of this computer by name; `connection` is
  /// the request loop a session is registered on (memory only).
  std::map<std::string, records::Session> sessions;
  /// The other computers' announced sessions by serial.
  std::map<Serial, std::vector<records::WireSession>> computers;
  LoopGuard guard;
  /// Messages for local sessions by id, with each session's index.
  InboxTable inbox;
  /// Messages for other computers by id.
  std::map<std::string, OutboxEntry> outbox;
  /// The seq of the next inbox or outbox entry; the two share it.
  std::uint64_t next_seq = 1;
  /// When the sessions were last announced.
  std::uint64_t last_announce_ms = 0;
  /// Sessions that count as long offline.
  std::set<std::string> long_offline_sessions;
  bool walled = true;
  /// Where `tell_store_failure` tells a failed write; nowhere when empty.
  /// The broker sets it from its environment, limited to once a minute for
  /// each operation and error code.
  StoreFailureHook store_failed;
};

/// Tells `state.store_failed` that `operation` could not write `file`.
void tell_store_failure(const BrokerState& state, StoreOperation operation, std::filesystem::path file,
                        const IoError& error);

/// Reads the person's files: state.json (missing: empty; unreadable or
/// damaged: that error, and nothing else is read), the inbox and the outbox.
/// Reports damaged message files in one notice. On the standalone road, every
/// ready message waits for the person again and automatic delivery is
/// switched off, reported in one notice.
std::expected<BrokerState, IoError> open(store::Store store, const BrokerSettings& settings,
                                         std::shared_ptr<link::Link> link,
                                         async::BroadcastSender<BridgeEvent> events, std::uint64_t now_ms);

/// What state.json holds of the state: the sessions, computers, guard tracks
/// and notices.
records::Saved saved_state(const BrokerState& state);

/// Writes state.json from the sessions, computers, guard tracks and notices.
/// A failure is dropped: file and memory stay as they were.
void save(BrokerState& state);

/// `save` that tells a failure as one of `operation`.
void save_telling(BrokerState& state, StoreOperation operation);

/// Adds `notice` at the back of the ring, dropping the oldest beyond
/// `kMaxNotices`. Does not save.
void push_notice(BrokerState& state, records::Notice notice);

/// Adds an unread `paired_through_controller` notice for `serial` and saves,
/// unless an unread one for that serial is held already.
void note_paired_through_controller(BrokerState& state, const Serial& serial, std::uint64_t now_ms);

/// The name of the first row with `serial`; "unknown" when none.
std::string computer_label_for(const std::vector<link::LinkedComputer>& rows, const Serial& serial);

/// The port's mark: true for a computer paired through the controller and
/// for one the port does not list.
bool computer_is_marked(const BrokerState& state, const Serial& serial);

/// Whether trusted.json in `folder` lists `serial` as paired over the
/// internet; false when the file cannot be read. Read anew on every call.
bool trusted_over_internet(const std::filesystem::path& folder, const Serial& serial);

/// Outbox messages waiting for the person on their way to `serial`.
std::uint64_t held_outgoing_count(const BrokerState& state, const Serial& serial);

/// Waiting inbox messages from `serial` that carry an origin flag.
std::uint64_t flagged_waiting_count(const BrokerState& state, const Serial& serial);

/// Whether an inbox entry came by a road that always needs the person.
bool has_origin_flag(const records::InboxEntry& entry);

}  // namespace bridge::broker
