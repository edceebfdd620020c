#pragma once
// One person's broker: its fixed settings, the shared block its tasks and
// connections hold (`Broker`), and the person's whole message and session
// state (`BrokerState`) behind one lock.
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
//
// Persistence. Message files are written by the operations that change them
// (one atomic replace each); everything else (sessions, known computers,
// loop-guard tracks, notices) reaches state.json through `save`. When a
// message file cannot be written, the change already made in memory stays.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/async/broadcast.h"
#include "bridge/async/notify.h"
#include "bridge/async/oneshot.h"
#include "bridge/async/permits.h"
#include "bridge/async/task_set.h"
#include "bridge/broker/inbox_table.h"
#include "bridge/records/identity.h"
#include "bridge/link/link_port.h"
#include "bridge/records/notices.h"
#include "bridge/protocol/protocol.h"
#include "bridge/records/records.h"
#include "bridge/util/guarded.h"
#include "bridge/records/sessions.h"
#include "bridge/store/store.h"
#include "bridge/usage/usage.h"
#include "bridge/link/wire.h"
#include "platform/private_folder.h"
#include "platform/clock.h"
#include "platform/io_error.h"
#include "platform/random.h"
#include "bridge/usage/tracker.h"

namespace bridge::broker {

using platform::IoError;
using protocol::BridgeEvent;
using protocol::RefusalCode;

// ---------------------------------------------------------------------------
// Settings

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

// ---------------------------------------------------------------------------
// State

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
};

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
#ifdef _WIN32
  /// How a standalone broker reads and repairs its folder's privacy: the
  /// system's tools, unless a test gives recorded answers.
  platform::private_folder::Tools folder_tools = platform::private_folder::system_tools();
#endif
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

// ---------------------------------------------------------------------------
// Opening, saving and shared rules (the caller holds the state lock where a
// function takes `BrokerState&`)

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

// ---------------------------------------------------------------------------
// Sending and accepting messages (broker_send.cc)

/// A message taken by `handle_send`: its id and where it stands.
struct SendOutcome {
  std::string id;
  protocol::SentState state;
  bool operator==(const SendOutcome&) const = default;
};

/// Carries out `send` for the registered session `sender`: checks the text,
/// gives the message its id, finds the target (a session here, or one on
/// another computer) and stores the message in the receiver's inbox or in
/// the outbox. The first failing check gives the refusal. Takes the state
/// lock itself; wakes the send round after releasing it, whatever the
/// answer.
std::expected<SendOutcome, RefusalCode> handle_send(Broker& broker, const std::string& sender, std::string_view to,
                                                    const std::optional<std::string>& computer,
                                                    std::string_view text);

/// Where an accepted message stands.
struct Accepted {
  /// Ready for the receiver; otherwise waiting for the person.
  bool ready = false;
  /// Stopped by the loop guard.
  bool held = false;
  /// state.json was written with the entry, as the send that gave it saves.
  bool saved = false;
  bool operator==(const Accepted&) const = default;
};

/// Puts `entry` (its seq, state and held are given here) into a local
/// session's inbox within that session's limits, trimming delivered bodies
/// and dropping the oldest finished entries as needed, and decides with the
/// loop guard whether it is ready. Refuses with no_such_session, inbox_full
/// or failed. Saves state.json only after a loop stop; the caller saves.
///
/// `sent_by` names the sending session when the caller is its send, whose
/// only change before it saves is that session's loop-guard note: the entry
/// is then written together with state.json as that save will write it, the
/// two files flushed at the same time (`Accepted::saved`), unless the loop
/// guard stops the receiver now, whose notice is saved first.
std::expected<Accepted, RefusalCode> accept_message(BrokerState& state, records::InboxEntry entry,
                                                    std::uint64_t now_ms,
                                                    const std::string* sent_by = nullptr);

/// Announces that the outbox message `id` waits for the person before it may
/// leave, and notes its computer as paired through the controller. Neither
/// sets `waiting_for_person` nor writes the file: the caller does.
void hold_for_person(BrokerState& state, const std::string& id, std::uint64_t now_ms);

/// The serials of the connected rows, in row order.
std::vector<Serial> connected_serials(const std::vector<link::LinkedComputer>& rows);

/// The index of the first row at or after `from` that announced a session
/// named `to` and is not marked; none when no further row qualifies.
std::optional<std::size_t> find_session_computer(const std::vector<link::LinkedComputer>& rows,
                                                 const BrokerState& state, std::string_view to,
                                                 std::size_t from = 0);

/// Rows named by a `computer` text, split by their mark, each in row order.
struct ComputerMatches {
  std::vector<link::LinkedComputer> marked;
  std::vector<link::LinkedComputer> unmarked;
};

/// The rows whose serial equals `serial` (when given) or whose name in lower
/// case equals `name_lower`.
ComputerMatches match_computers(const std::vector<link::LinkedComputer>& rows, const BrokerState& state,
                                const std::optional<Serial>& serial, std::string_view name_lower);

/// `text` in Unicode lower case (full case mapping).
std::string lower_case(std::string_view text);

// ---------------------------------------------------------------------------
// Reading the inbox (broker_inbox.cc)

/// Hands the session its ready messages, oldest first, framed, up to
/// `kDeliveryBudget` body bytes (the first message always), marks them
/// delivered in memory, and hands over its unread notices. `Reply::Delivery`,
/// or `Reply::Refused` with not_registered or failed. The messages' files
/// keep saying ready until `record_delivered` or `return_undelivered`.
protocol::Reply handle_read_inbox(Broker& broker, const std::string& session);

/// Writes the files of a delivery the client has read: those of the listed
/// messages still delivered to `session` now say delivered. A failed write
/// is ignored (the file says ready, so a restart hands the message over
/// again).
void record_delivered(Broker& broker, const std::string& session,
                      const std::vector<protocol::DeliveredMessage>& messages);

/// Makes the listed messages ready again after their delivery could not be
/// written to the client: only those still delivered to `session`.
void return_undelivered(Broker& broker, const std::string& session,
                        const std::vector<protocol::DeliveredMessage>& messages);

}  // namespace bridge::broker


// ---------------------------------------------------------------------------
// Other computers, the tick, sessions and the person's decisions
// (broker_link.cc, broker_tick.cc, broker_sessions.cc, broker_decisions.cc)

namespace bridge::broker {

// Exchange with other computers. All but `handle_link_up` run with the state
// lock held by the caller.

/// Carries out one report of the link helper. Refused `not_allowed` when the
/// broker has no link handle and `bad_request` for usage that is not a list
/// of tool usages; otherwise none, and the send round is woken.
std::optional<RefusalCode> handle_link_up(Broker& broker, link::LinkUp up);

/// Takes one frame on the bridge channel from `from`: an acknowledgement of
/// an outgoing message (only from its target), another computer's sessions,
/// or a part of a message for a local session, answered once the message is
/// whole. A frame that cannot be read is ignored.
void receive_frame(BrokerState& state, const Serial& from, std::string_view body, bool over_internet, bool marked,
                   std::uint64_t now_ms);

/// Gives up the outgoing message `id` for `reason`: file removed, a notice,
/// the state saved, event `dropped`. Nothing when there is no such message.
void drop_outgoing(BrokerState& state, std::string_view id, records::DropReason reason, std::uint64_t now_ms);

/// This computer's sessions as other computers are told them, in name order.
std::vector<records::WireSession> own_wire_sessions(const BrokerState& state);

/// Queues this computer's session list for every connected computer.
void announce_sessions(BrokerState& state);

/// Queues one frame for `to`; beyond 4,096 queued frames the oldest goes.
void send_wire(BrokerState& state, const Serial& to, const wire::Wire& frame);

// The tick.

/// The broker's tick task: expiry every tick period, and a send round on
/// every tick and wake-up, repeated until it yields nothing. Never returns;
/// ends when aborted.
asio::awaitable<void> tick_task(std::shared_ptr<Broker> broker);

/// Expiry and re-announcement, in this order: part sets, outgoing messages,
/// inbox entries, forgotten sessions, long-offline sessions, announcement.
void maintain(BrokerState& state, std::uint64_t now_ms);

/// The frames of one send round: queued frames first, then the parts of at
/// most 16 due messages by seq. Holds due messages for marked computers.
std::vector<OutgoingFrame> outbox_round(BrokerState& state, std::uint64_t now_ms);

/// Starts `task` on `executor` and keeps it in the broker's task set, after
/// dropping the tasks that have finished.
void spawn_tracked(Broker& broker, const asio::any_io_executor& executor, asio::awaitable<void> task);

// Sessions, notices and asks.

/// Registers a session on `connection`: the requested name, or when an
/// online session holds it the first free "<base>-<n>". Refused `bad_name`
/// or `too_many_sessions`. Wakes the send round either way.
std::expected<std::string, RefusalCode> handle_register(Broker& broker, const std::string& name, records::Tool tool,
                                                        std::uint64_t connection);

/// The session `name` went offline, when `connection` still holds it.
void session_closed(Broker& broker, const std::string& name, std::uint64_t connection);

/// The sessions and computers as a control (`control` true) or session
/// connection sees them.
protocol::Reply::Sessions list_sessions(const BrokerState& state, bool control);
protocol::Reply::Sessions handle_list_sessions(Broker& broker, bool control);

/// Every notice, oldest first, none marked read.
std::vector<records::Notice> handle_notices(Broker& broker);

/// The link helper's last usage reading, else the broker's own.
protocol::Reply::Usage handle_usage(Broker& broker);

/// Adds the notice that the approval window failed, and saves.
void note_approval_window_failed(Broker& broker);

/// Puts an ask to the person under a new token and announces it; the answer
/// comes through the returned receiver (nothing when it is dropped).
async::OneshotReceiver<AskAnswer> handle_ask_about(Broker& broker, protocol::AppAsk what, bool may_answer_elsewhere);

/// Hands the answer to the ask `token`, if it still waits.
void answer_ask(Broker& broker, std::uint64_t token, bool yes, bool elsewhere);

// Listings and the person's decisions.

/// What a control request that may need the person came to.
enum class Decision : std::uint8_t { Done, AskedPerson };

/// Inbox entries after the seq `after` (of `session` when given), by seq,
/// as many as fit `budget` bytes of bodies (the first always fits).
protocol::Reply::Inbox list_inbox(const BrokerState& state, const std::optional<std::string>& session,
                                  std::uint64_t after, std::uint64_t budget);
protocol::Reply::Inbox handle_inbox(Broker& broker, const std::optional<std::string>& session, std::uint64_t after,
                                    std::uint64_t budget);
/// The same for the outbox, without a session filter.
protocol::Reply::Outbox list_outbox(const BrokerState& state, std::uint64_t after, std::uint64_t budget);
protocol::Reply::Outbox handle_outbox(Broker& broker, std::uint64_t after, std::uint64_t budget);

/// Every inbox entry of `session` (of all sessions when none), by seq.
std::vector<records::InboxEntry> inbox_of_session(Broker& broker, const std::optional<std::string>& session);

/// `approve` from the control app: asks the person about a waiting message.
/// (Not the person's yes: that is `approve` below.)
std::expected<Decision, RefusalCode> handle_approve(Broker& broker, const std::string& id);
/// `resume`: asks the person, or on a standalone broker with nothing stopped
/// or held clears the session's track at once.
std::expected<Decision, RefusalCode> handle_resume(Broker& broker, const std::string& session);
/// `set_auto` on: done when it is on already, else asks the person.
std::expected<Decision, RefusalCode> handle_set_auto_on(Broker& broker, const std::string& session);
/// Sets a session's automatic delivery, saves, announces `sessions_changed`.
std::expected<void, RefusalCode> set_auto(Broker& broker, const std::string& session, bool on);
/// Deletes an inbox message (body emptied; the entry stays until expiry).
std::expected<void, RefusalCode> handle_delete(Broker& broker, const std::string& id);
/// Withdraws an outgoing message, with a `removed_by_person` notice.
std::expected<void, RefusalCode> handle_delete_outgoing(Broker& broker, const std::string& id);

/// The person approved the message `id`: an inbox message becomes ready, an
/// outgoing one is released to the next round. Wakes the send round. (The
/// control app's request to approve is `handle_approve`, which only asks.)
std::expected<void, RefusalCode> approve(Broker& broker, const std::string& id);
/// The person let `session` go on: its track goes and its held messages
/// without an origin flag are released (ready when automatic delivery is on).
std::expected<void, RefusalCode> resume(Broker& broker, const std::string& session);

}  // namespace bridge::broker
