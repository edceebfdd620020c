// A person's broker: settings, the shared block, opening the state from the
// person's folder and saving it back, the notices ring and the small rules
// several operations share.

#include "bridge/broker/broker.h"
#include "bridge/broker/settings.h"
#include "bridge/broker/state.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "bridge/util/ids.h"
#include "bridge/util/rate_limit.h"
#include "bridge/util/text.h"
#include "bridge/records/trusted.h"

namespace bridge::broker {

namespace {

// The ceiling that Duration::ms and the next seq stop at instead of wrapping.
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// The state with its failed writes told through `hook`, each operation and
// error code at most once a minute by `clock`: a full disk fails every write
// until someone makes room.
BrokerState telling_store_failures(BrokerState state, StoreFailureHook hook, const platform::Clock& clock) {
  // With no hook the state comes back unchanged and no limiter is built.
  if (!hook) return state;
  // The limiter is shared by every copy of the stored lambda; its key joins the operation name and
  // the error code, so each pair is limited apart.
  auto told = std::make_shared<RateLimit>(clock);
  state.store_failed = [hook = std::move(hook), told](const StoreFailure& failure) {
    const std::string kind = std::string(operation_name(failure.operation)) + " " + std::to_string(failure.error.code);
    if (told->allow(kind)) hook(failure);
  };
  return state;
}

}  // namespace

std::uint64_t Duration::ms() const {
  // Nanoseconds below a whole millisecond are cut off: 2 s and 1,999,999 ns give 2001.
  const std::uint64_t from_nanos = nanos / 1'000'000u;
  // Tests seconds * 1000 + from_nanos against the u64 ceiling without computing it, and gives the
  // ceiling rather than a wrapped value.
  if (seconds > (kMaxU64 - from_nanos) / 1000) return kMaxU64;
  return seconds * 1000 + from_nanos;
}

std::chrono::milliseconds Duration::chrono() const {
  // The millisecond rep is signed, so the count is clamped to its largest value before the cast; a
  // saturated ms() would otherwise turn negative.
  constexpr auto kMaxRep = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::milliseconds::rep>::max());
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(std::min(ms(), kMaxRep)));
}

BrokerSettings default_settings(std::filesystem::path root, std::string computer_name) {
  BrokerSettings s;
  s.root = std::move(root);
  s.computer_name = std::move(computer_name);
  // The tracker starts as a default-built config, so it is never null here.
  s.tracker = std::make_shared<const tracker::TrackerConfig>();
  return s;
}

std::expected<Tokens, IoError> draw_tokens(platform::RandomSource& random) {
  // A failed draw returns its error at once; the control token is not drawn when the session one
  // fails.
  auto session = ids::random_hex(ids::kTokenBytes, random);
  if (!session) return std::unexpected(session.error());
  auto control = ids::random_hex(ids::kTokenBytes, random);
  if (!control) return std::unexpected(control.error());
  return Tokens{std::move(*session), std::move(*control)};
}

// Members start in declaration order, so link_port and events are copied out of `opened` before
// `state` takes it by move; reordering those fields would read a moved-from state.
Broker::Broker(const BrokerSettings& settings, BrokerState opened, Tokens tokens, std::string endpoint_name,
               Environment environment)
    : session_token(std::move(tokens.session)),
      control_token(std::move(tokens.control)),
      endpoint(std::move(endpoint_name)),
      link(settings.link),
      hello_timeout(settings.limits.hello_timeout),
      tick_period(settings.limits.tick_period),
      link_port(opened.link),
      events(opened.events),
      usage(usage::UsageMonitor::create(
          settings.tracker ? settings.tracker : std::make_shared<const tracker::TrackerConfig>(),
          settings.limits.usage_interval.chrono(), *environment.clock, *environment.monotonic,
          std::move(environment.threads))),
      state(telling_store_failures(std::move(opened), std::move(environment.store_failed), *environment.clock)),
      walled(settings.walled),
      clock(*environment.clock),
      random(*environment.random) {}

// ---------------------------------------------------------------------------
// Opening and saving

std::expected<BrokerState, IoError> open(store::Store store, const BrokerSettings& settings,
                                         std::shared_ptr<link::Link> link,
                                         async::BroadcastSender<BridgeEvent> events, std::uint64_t now_ms) {
  auto saved = store::load_state(store);
  // Only the state file can fail the open; the inbox and outbox loads report damage as counts,
  // told below.
  if (!saved) return std::unexpected(saved.error());
  auto inbox = store::load_inbox(store);
  auto outbox = store::load_outbox(store);

  BrokerState state;
  state.store = std::move(store);
  state.folder = settings.root;
  // Read before the link is moved into the state.
  state.own_serial = link->serial();
  state.computer_label = text::display_name(settings.computer_name);
  state.limits = settings.limits;
  state.link = std::move(link);
  state.events = std::move(events);
  state.walled = settings.walled;

  // The largest seq loaded, plus one; it stays at the largest u64 rather
  // than wrapping to 0, which would reuse seqs.
  std::uint64_t highest = 0;
  // Inbox and outbox share one seq space: with seqs up to 41 the next is 42; with nothing loaded
  // it is 1.
  for (const auto& e : inbox.records) highest = std::max(highest, e.seq);
  for (const auto& m : outbox.records) highest = std::max(highest, m.seq);
  state.next_seq = highest == kMaxU64 ? kMaxU64 : highest + 1;

  for (auto& s : saved->sessions) {
    // A loaded session has no live connection; a repeated name keeps its last record.
    s.connection.reset();
    std::string name = s.name;
    state.sessions.insert_or_assign(std::move(name), std::move(s));
  }
  for (auto& c : saved->computers) state.computers.insert_or_assign(c.serial, std::move(c.sessions));
  for (auto& e : inbox.records) {
    std::string id = e.id;
    state.inbox.insert_or_assign(std::move(id), std::move(e));
  }
  for (auto& m : outbox.records) {
    std::string id = m.id;
    state.outbox.insert_or_assign(std::move(id), OutboxEntry{std::move(m), std::nullopt, false});
  }
  // Window and limit come from the settings, tracks from the file, so a stopped conversation stays
  // stopped across restarts.
  state.guard.window_ms = settings.limits.guard_window.ms();
  state.guard.max_rounds = settings.limits.guard_max_rounds;
  state.guard.tracks = std::move(saved->guard);
  state.notices.assign(std::make_move_iterator(saved->notices.begin()),
                       std::make_move_iterator(saved->notices.end()));
  // An older file may hold more than the ring keeps.
  while (state.notices.size() > kMaxNotices) state.notices.pop_front();

  // 2 damaged inbox and 1 damaged outbox records give one Damaged{3} notice, saved so it survives;
  // a failed save is ignored.
  const std::uint64_t damaged = inbox.damaged + outbox.damaged;
  if (damaged > 0) {
    push_notice(state, records::Notice{.at_ms = now_ms,
                                       .session = std::nullopt,
                                       .message_id = std::nullopt,
                                       .what = records::NoticeKind::Damaged{damaged},
                                       .read = false});
    save(state);
  }

  // A standalone broker asks the person again after every start: what the
  // person let through before may not be meant for whoever runs it now.
  if (!state.walled) {
    std::uint64_t messages = 0;
    std::uint64_t automatic = 0;
    // Ids are gathered first so the table is not changed while it is walked.
    std::vector<std::string> ready;
    for (const auto& [id, entry] : state.inbox) {
      if (entry.state == records::MessageState::Ready) ready.push_back(id);
    }
    for (const auto& id : ready) {
      // The write's result is dropped: the entry waits again in memory even if its file still says
      // Ready.
      state.inbox.change(id, [&](records::InboxEntry& entry) {
        entry.state = records::MessageState::Waiting;
        entry.approved = false;
        entry.changed_at_ms = now_ms;
        (void)store::write_inbox_entry(state.store, entry);
      });
      ++messages;
    }
    for (auto& [name, session] : state.sessions) {
      if (!session.auto_delivery) continue;
      session.auto_delivery = false;
      ++automatic;
    }
    // E.g. 3 messages and 1 session give AskingAgain{3, 1}; the auto flags turned off above reach
    // the file only through this save.
    if (messages + automatic > 0) {
      push_notice(state, records::Notice{.at_ms = now_ms,
                                         .session = std::nullopt,
                                         .message_id = std::nullopt,
                                         .what = records::NoticeKind::AskingAgain{messages, automatic},
                                         .read = false});
      save(state);
    }
  }
  return state;
}

records::Saved saved_state(const BrokerState& state) {
  records::Saved saved;
  saved.sessions.reserve(state.sessions.size());
  for (const auto& [name, session] : state.sessions) {
    records::Session copy = session;
    // The copy is cleared, not the state's own session.
    copy.connection.reset();
    saved.sessions.push_back(std::move(copy));
  }
  saved.computers.reserve(state.computers.size());
  for (const auto& [serial, sessions] : state.computers) {
    saved.computers.push_back(records::KnownComputer{serial, sessions});
  }
  saved.guard = state.guard.tracks;
  saved.notices.assign(state.notices.begin(), state.notices.end());
  return saved;
}

void save(BrokerState& state) { (void)store::save_state(state.store, saved_state(state)); }

void save_telling(BrokerState& state, StoreOperation operation) {
  if (auto saved = store::save_state(state.store, saved_state(state)); !saved) {
    // The report names the state file, whatever operation triggered the save.
    tell_store_failure(state, operation, store::state_file(state.store), saved.error());
  }
}

std::string_view operation_name(StoreOperation operation) {
  // These names open the rate limiter's key in telling_store_failures.
  switch (operation) {
    case StoreOperation::Send:
      return "send";
    case StoreOperation::Read:
      return "state saved after a read";
    case StoreOperation::Delete:
      return "delete";
  }
  return "write";
}

void tell_store_failure(const BrokerState& state, StoreOperation operation, std::filesystem::path file,
                        const IoError& error) {
  if (state.store_failed) state.store_failed(StoreFailure{operation, std::move(file), error});
}

// ---------------------------------------------------------------------------
// Notices and shared rules

void push_notice(BrokerState& state, records::Notice notice) {
  // Oldest notices go first; nothing is saved here, callers save.
  state.notices.push_back(std::move(notice));
  while (state.notices.size() > kMaxNotices) state.notices.pop_front();
}

void note_paired_through_controller(BrokerState& state, const Serial& serial, std::uint64_t now_ms) {
  // Only an unread notice for the serial suppresses a repeat; after the person reads it, the next
  // pairing adds a new one.
  for (const auto& n : state.notices) {
    if (n.read) continue;
    const auto* paired = n.what.get<records::NoticeKind::PairedThroughController>();
    if (paired && paired->serial == serial) return;
  }
  // Takes the link port's lock while holding the state lock, the allowed order; an unlisted serial
  // gets the unknown name.
  std::string name = computer_label_for(state.link->computers(), serial);
  push_notice(state, records::Notice{.at_ms = now_ms,
                                     .session = std::nullopt,
                                     .message_id = std::nullopt,
                                     .what = records::NoticeKind::PairedThroughController{std::move(name), serial},
                                     .read = false});
  save(state);
}

std::string computer_label_for(const std::vector<link::LinkedComputer>& rows, const Serial& serial) {
  for (const auto& row : rows) {
    if (row.serial == serial) return row.name;
  }
  return std::string(text::kUnknownName);
}

bool computer_is_marked(const BrokerState& state, const Serial& serial) { return state.link->is_marked(serial); }

bool trusted_over_internet(const std::filesystem::path& folder, const Serial& serial) {
  // A trusted file that cannot be loaded counts as not trusted.
  auto trusted = identity::load_trusted(folder);
  return trusted && trusted->over_internet.contains(serial);
}

std::uint64_t held_outgoing_count(const BrokerState& state, const Serial& serial) {
  return static_cast<std::uint64_t>(std::ranges::count_if(state.outbox, [&](const auto& item) {
    const auto& m = item.second.message;
    return m.waiting_for_person && m.to_serial == serial;
  }));
}

bool has_origin_flag(const records::InboxEntry& entry) {
  // Any one origin is enough; resume leaves such messages waiting.
  return entry.over_internet || entry.paired_through_controller || entry.paired_over_internet;
}

std::uint64_t flagged_waiting_count(const BrokerState& state, const Serial& serial) {
  return static_cast<std::uint64_t>(std::ranges::count_if(state.inbox, [&](const auto& item) {
    const auto& e = item.second;
    return e.state == records::MessageState::Waiting && e.from_serial == serial && has_origin_flag(e);
  }));
}

// ---------------------------------------------------------------------------
// Loop guard

LoopGuard::Arrival LoopGuard::note_arrival(const std::string& session, std::uint64_t now_ms) {
  // operator[] creates a track for a session seen the first time.
  records::Track& track = tracks[session];
  // A stopped track stays stopped, rounds frozen, until its entry is erased.
  if (track.stopped) return Arrival{Verdict::AlreadyStopped, track.rounds};
  // A clock that went back gives age 0, never a huge wrapped gap.
  const std::uint64_t age = now_ms > track.last_at_ms ? now_ms - track.last_at_ms : 0;
  // After a gap longer than the window the conversation starts afresh and this arrival adds no
  // round.
  if (age > window_ms) {
    track.rounds = 0;
    track.last.reset();
  } else if (track.last == records::Direction::Sent) {
    if (track.rounds < std::numeric_limits<std::uint32_t>::max()) ++track.rounds;
  }
  track.last = records::Direction::Received;
  track.last_at_ms = now_ms;
  // The arrival that reaches max_rounds returns StoppedNow; later ones return AlreadyStopped.
  if (track.rounds < max_rounds) return Arrival{Verdict::GoOn, track.rounds};
  track.stopped = true;
  return Arrival{Verdict::StoppedNow, track.rounds};
}

void LoopGuard::note_sent(const std::string& session, std::uint64_t now_ms) {
  // Sends count no rounds; they mark the direction so the next arrival can count one.
  records::Track& track = tracks[session];
  const std::uint64_t age = now_ms > track.last_at_ms ? now_ms - track.last_at_ms : 0;
  // A stopped track keeps its rounds after a gap but still records the send.
  if (!track.stopped && age > window_ms) {
    track.rounds = 0;
    track.last.reset();
  }
  track.last = records::Direction::Sent;
  track.last_at_ms = now_ms;
}

}  // namespace bridge::broker
