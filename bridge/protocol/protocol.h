#pragma once
// The line protocol spoken by every client of a broker, in both directions:
// the role a connection serves and the hellos that carry it in; the requests
// a client sends (`Request`, tagged by "op"); the one reply to each
// (`Reply`, tagged by "reply") with the values only replies carry; the
// events a broker announces (`BridgeEvent`, tagged by "event") with the
// questions and app asks they carry (`Question` and `AppAsk`, tagged by
// "what").
//
// Writers make compact JSON: the tag member first, then every member in
// declared order; an absent optional value is written as null, and only
// `SessionView.long_offline` (when false) and `SessionView.status` (when
// none) are ever left out. Writers never fail.
//
// Readers take the tag anywhere in the object, skip members the variant does
// not have, and refuse a tag given twice or naming no variant, a member
// given twice, a missing required member and a value of the wrong JSON type.
// A line that cannot be read is refused as a whole; the refusal's text
// never leaves the caller. Requests, replies, events, questions and asks are
// read only from objects (no array form); the hellos also from an array.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bridge/records/identity.h"
#include "bridge/util/json.h"
#include "bridge/link/link.h"
#include "bridge/records/notices.h"
#include "bridge/records/records.h"
#include "bridge/records/usage_records.h"

namespace bridge::protocol {

// ---------------------------------------------------------------------------
// Role and hellos

/// What a connection may do: an AI session's connection, or the control
/// app's (which may also become the link helper).
enum class Role : std::uint8_t { Session, Control };
inline constexpr std::string_view kRoleNames[] = {"session", "control"};

std::string_view role_name(Role r);

/// Appends the member `"name":"session"` or `"name":"control"`.
void write_role(json::ObjectWriter& w, std::string_view name, Role r);
void encode(std::string& out, Role r);
/// Reads "session" or "control" (exactly), or the one-member object of that
/// name with the value null.
json::Status decode(const json::Value& v, Role& out);

/// The first line on a standalone broker's own pipe.
struct Hello {
  std::string token;
  bool operator==(const Hello&) const = default;
};

/// The first line on the service pipe.
struct WalledHello {
  Role role = Role::Session;
  bool operator==(const WalledHello&) const = default;
};

/// The hello's compact object, without a line end: {"token":…}.
std::string write_hello(const Hello& h);
/// The walled hello's compact object, without a line end: {"role":…}.
std::string write_walled_hello(const WalledHello& h);

/// Reads a hello line: an object with one string member "token" (members of
/// other names skipped), or an array of one string. Fails on anything else.
json::Result<Hello> parse_hello(std::string_view line);

/// Reads a walled hello line: an object whose one member is "role", or an
/// array of one role. Fails on any other member, a missing or second "role",
/// or a role that is not exactly "session" or "control".
json::Result<WalledHello> parse_walled_hello(std::string_view line);

// ---------------------------------------------------------------------------
// Questions, app asks and events

/// What a control request asks the person to confirm; tagged by "what".
struct Question {
  /// Approve the message `id`, which concerns the session `session`.
  struct Approve {
    std::string id;
    std::string session;
    bool operator==(const Approve&) const = default;
  };
  /// Let messages reach `session` without asking from now on.
  struct SetAuto {
    std::string session;
    bool operator==(const SetAuto&) const = default;
  };
  /// Let `session`, stopped by the loop guard, go on.
  struct Resume {
    std::string session;
    bool operator==(const Resume&) const = default;
  };

  std::variant<Approve, SetAuto, Resume> value;
  bool operator==(const Question&) const = default;
};

/// What an `AppAsk::Tool` asks about; in JSON the bare name.
enum class ToolChange : std::uint8_t { Connect, Replace, Update };
inline constexpr std::string_view kToolChangeNames[] = {"connect", "replace", "update"};

/// What the control app asks the person through `ask_about`; tagged by
/// "what". "computer" is the other computer as the control app names it.
struct AppAsk {
  struct StartPairing {
    std::string computer;
    bool operator==(const StartPairing&) const = default;
  };
  struct Pairing {
    std::string computer;
    std::string code;
    bool operator==(const Pairing&) const = default;
  };
  struct SameCode {
    std::string computer;
    std::string code;
    bool operator==(const SameCode&) const = default;
  };
  struct OpenPairingWindow {
    bool operator==(const OpenPairingWindow&) const = default;
  };
  struct LiftMark {
    std::string computer;
    bool operator==(const LiftMark&) const = default;
  };
  struct ScreenView {
    std::string computer;
    bool operator==(const ScreenView&) const = default;
  };
  struct Place {
    std::string computer;
    bool operator==(const Place&) const = default;
  };
  struct InternetInvitation {
    bool operator==(const InternetInvitation&) const = default;
  };
  struct InternetPairing {
    std::string computer;
    bool operator==(const InternetPairing&) const = default;
  };
  struct InternetCode {
    std::string computer;
    bool operator==(const InternetCode&) const = default;
  };
  /// For `minutes` minutes, or until the person ends it when none.
  struct InternetWindow {
    std::string computer;
    std::optional<std::uint32_t> minutes;
    bool operator==(const InternetWindow&) const = default;
  };
  struct InternetControl {
    std::string computer;
    bool they_control_this_one = false;
    std::optional<std::uint32_t> minutes;
    bool operator==(const InternetControl&) const = default;
  };
  struct Sharing {
    bool operator==(const Sharing&) const = default;
  };
  struct Clipboard {
    bool operator==(const Clipboard&) const = default;
  };
  struct Files {
    bool operator==(const Files&) const = default;
  };
  struct TakeFiles {
    std::string computer;
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    bool past_daily_limit = false;
    bool operator==(const TakeFiles&) const = default;
  };
  struct FilesKnownFrom {
    std::string computer;
    bool operator==(const FilesKnownFrom&) const = default;
  };
  /// `tool` is free text naming an AI tool, not limited to the known four.
  struct Tool {
    std::string tool;
    ToolChange change = ToolChange::Connect;
    bool operator==(const Tool&) const = default;
  };
  struct StartOver {
    bool operator==(const StartOver&) const = default;
  };
  struct TrustedComputers {
    bool operator==(const TrustedComputers&) const = default;
  };

  std::variant<StartPairing, Pairing, SameCode, OpenPairingWindow, LiftMark, ScreenView, Place, InternetInvitation,
               InternetPairing, InternetCode, InternetWindow, InternetControl, Sharing, Clipboard, Files, TakeFiles,
               FilesKnownFrom, Tool, StartOver, TrustedComputers>
      value;
  bool operator==(const AppAsk&) const = default;
};

/// What a broker announces on its event broadcast; tagged by "event".
struct BridgeEvent {
  /// The sessions or computers, or a session's settings or state, changed.
  struct SessionsChanged {
    bool operator==(const SessionsChanged&) const = default;
  };
  /// A message for the local `session` was stored as waiting for approval.
  struct NeedsApproval {
    std::string id;
    std::string session;
    std::string from_session;
    std::string from_computer;
    bool held = false;
    bool over_internet = false;
    bool paired_through_controller = false;
    bool operator==(const NeedsApproval&) const = default;
  };
  /// A message for another computer waits in the outbox for approval.
  struct NeedsApprovalToSend {
    std::string id;
    std::string from_session;
    std::string to_session;
    std::string to_computer;
    bool over_internet = false;
    bool operator==(const NeedsApprovalToSend&) const = default;
  };
  struct Ready {
    std::string id;
    std::string session;
    bool operator==(const Ready&) const = default;
  };
  struct Delivered {
    std::string id;
    std::string session;
    bool operator==(const Delivered&) const = default;
  };
  struct Deleted {
    std::string id;
    std::string session;
    bool operator==(const Deleted&) const = default;
  };
  /// The other computer took an outgoing message.
  struct Arrived {
    std::string id;
    std::string to_session;
    bool operator==(const Arrived&) const = default;
  };
  /// An outgoing message was given up.
  struct Dropped {
    std::string id;
    std::string from_session;
    std::string to_session;
    records::DropReason reason = records::DropReason::TooOld;
    bool operator==(const Dropped&) const = default;
  };
  struct LoopStopped {
    std::string session;
    std::string with;
    std::uint32_t rounds = 0;
    bool operator==(const LoopStopped&) const = default;
  };
  struct PersonAsked {
    Question question;
    bool operator==(const PersonAsked&) const = default;
  };
  /// Written by a watch stream in place of events it lost.
  struct Lagged {
    bool operator==(const Lagged&) const = default;
  };
  /// A consent message from the broker of the computer `from`.
  struct BetweenBrokers {
    Serial from;
    std::string body;
    bool over_internet = false;
    bool operator==(const BetweenBrokers&) const = default;
  };
  struct ComputerUnpaired {
    Serial serial;
    bool operator==(const ComputerUnpaired&) const = default;
  };
  /// The control app asks the person; the answer goes back under `token`.
  struct AppAsks {
    std::uint64_t token = 0;
    AppAsk what;
    bool may_answer_elsewhere = false;
    bool operator==(const AppAsks&) const = default;
  };

  std::variant<SessionsChanged, NeedsApproval, NeedsApprovalToSend, Ready, Delivered, Deleted, Arrived, Dropped,
               LoopStopped, PersonAsked, Lagged, BetweenBrokers, ComputerUnpaired, AppAsks>
      value;
  bool operator==(const BridgeEvent&) const = default;
};

/// Append one compact object (a bare string for a ToolChange).
void write_event(std::string& out, const BridgeEvent& e);
void write_question(std::string& out, const Question& q);
void write_app_ask(std::string& out, const AppAsk& a);
void write_tool_change(std::string& out, ToolChange c);

/// Read an already parsed value. `read_event` lets "over_internet" and
/// "paired_through_controller" of needs_approval be missing (false); "minutes"
/// may be missing or null (none). Every other member is required.
json::Result<BridgeEvent> read_event(const json::Value& v);
json::Result<Question> read_question(const json::Value& v);
json::Result<AppAsk> read_app_ask(const json::Value& v);
/// Exactly "connect", "replace" or "update".
json::Result<ToolChange> read_tool_change(const json::Value& v);

// ---------------------------------------------------------------------------
// Requests

/// One request line; tagged by "op".
struct Request {
  struct Ping {
    bool operator==(const Ping&) const = default;
  };
  struct ListSessions {
    bool operator==(const ListSessions&) const = default;
  };
  struct Register {
    std::string name;
    records::Tool tool = records::Tool::Claude;
    bool operator==(const Register&) const = default;
  };
  struct Send {
    std::string to;
    std::optional<std::string> computer;
    std::string text;
    bool operator==(const Send&) const = default;
  };
  struct ReadInbox {
    bool operator==(const ReadInbox&) const = default;
  };
  struct Inbox {
    std::optional<std::string> session;
    std::uint64_t after = 0;
    bool operator==(const Inbox&) const = default;
  };
  struct Approve {
    std::string id;
    bool operator==(const Approve&) const = default;
  };
  struct Delete {
    std::string id;
    bool operator==(const Delete&) const = default;
  };
  struct SetAuto {
    std::string session;
    bool on = false;
    bool operator==(const SetAuto&) const = default;
  };
  struct Resume {
    std::string session;
    bool operator==(const Resume&) const = default;
  };
  struct Outbox {
    std::uint64_t after = 0;
    bool operator==(const Outbox&) const = default;
  };
  struct DeleteOutgoing {
    std::string id;
    bool operator==(const DeleteOutgoing&) const = default;
  };
  struct Notices {
    bool operator==(const Notices&) const = default;
  };
  struct Usage {
    bool operator==(const Usage&) const = default;
  };
  struct Watch {
    bool operator==(const Watch&) const = default;
  };
  struct Link {
    bool operator==(const Link&) const = default;
  };
  struct LinkUp {
    link::LinkUp up;
    bool operator==(const LinkUp&) const = default;
  };
  struct AskAbout {
    AppAsk what;
    bool may_answer_elsewhere = false;
    bool operator==(const AskAbout&) const = default;
  };

  std::variant<Ping, ListSessions, Register, Send, ReadInbox, Inbox, Approve, Delete, SetAuto, Resume, Outbox,
               DeleteOutgoing, Notices, Usage, Watch, Link, LinkUp, AskAbout>
      value;
  bool operator==(const Request&) const = default;
};

/// The request on one line (without its line end): leading and trailing
/// white space allowed, one object, nested less than 128 deep. Absent
/// `send.computer` and `inbox.session` read as none, absent `after` as 0;
/// `register.tool` is also read from its index 0 to 3. Anything else that
/// is not a request fails.
json::Result<Request> read_request(std::string_view line);

/// The request's compact object, without a line end.
std::string write_request(const Request& r);

// ---------------------------------------------------------------------------
// Replies and views

/// Where a message stands after `send`; tagged by "kind".
struct SentState {
  /// In the receiver's inbox here, waiting for approval; `held` when the loop
  /// guard stopped automatic delivery to the receiver.
  // The first alternatives of a variant carry no member initializers: the
  // enclosing type would not be default-constructible otherwise. The
  // variant's default value-initializes them (false, session).
  struct Waiting {
    bool held;
    bool operator==(const Waiting&) const = default;
  };
  /// In the receiver's inbox here, ready for it.
  struct Ready {
    bool operator==(const Ready&) const = default;
  };
  /// In the outbox for another computer.
  struct Queued {
    bool computer_connected = false;
    bool operator==(const Queued&) const = default;
  };
  /// For another computer, waiting here for approval before it may leave.
  struct WaitingHere {
    bool operator==(const WaitingHere&) const = default;
  };

  std::variant<Waiting, Ready, Queued, WaitingHere> value;
  bool operator==(const SentState&) const = default;
};

/// Why a request was refused; in JSON the bare name.
enum class RefusalCode : std::uint8_t {
  BadRequest,
  NotAllowed,
  NotRegistered,
  BadName,
  TooManySessions,
  Empty,
  TooLong,
  NoSuchSession,
  NoSuchComputer,
  Ambiguous,
  ToSelf,
  InboxFull,
  OutboxFull,
  NoSuchMessage,
  WrongState,
  Failed,
};
inline constexpr std::string_view kRefusalCodeNames[] = {
    "bad_request", "not_allowed", "not_registered",   "bad_name",  "too_many_sessions", "empty",
    "too_long",    "no_such_session", "no_such_computer", "ambiguous", "to_self",           "inbox_full",
    "outbox_full", "no_such_message", "wrong_state",  "failed",
};

/// One message handed to a session by `read_inbox`.
struct DeliveredMessage {
  std::string id;
  std::string from_session;
  records::Tool from_tool = records::Tool::Claude;
  std::string from_computer;
  bool here = false;
  bool over_internet = false;
  std::uint64_t sent_at_ms = 0;
  /// The whole text the session is given.
  std::string framed;
  bool operator==(const DeliveredMessage&) const = default;
};

/// A session's delivery state in a control connection's session list.
struct SessionStatus {
  bool auto_delivery = false;  // "auto"
  bool stopped = false;
  std::uint64_t waiting = 0;
  std::uint64_t ready = 0;
  bool operator==(const SessionStatus&) const = default;
};

/// One session in the answer to `list_sessions`.
struct SessionView {
  std::string name;
  records::Tool tool = records::Tool::Claude;
  std::string computer;
  Serial serial;
  bool here = false;
  bool online = false;
  bool long_offline = false;            // written only when true
  std::optional<SessionStatus> status;  // written only when present
  bool operator==(const SessionView&) const = default;
};

/// One computer in the answer to `list_sessions`.
struct ComputerView {
  std::string name;
  Serial serial;
  bool here = false;
  bool connected = false;
  bool over_internet = false;
  bool operator==(const ComputerView&) const = default;
};

/// Every line a broker writes to a client; tagged by "reply".
struct Reply {
  struct Welcome {
    Role role;  // see SentState::Waiting
    bool operator==(const Welcome&) const = default;
  };
  struct Pong {
    bool operator==(const Pong&) const = default;
  };
  struct Done {
    bool operator==(const Done&) const = default;
  };
  struct AskedPerson {
    bool operator==(const AskedPerson&) const = default;
  };
  struct Refused {
    RefusalCode code = RefusalCode::BadRequest;
    bool operator==(const Refused&) const = default;
  };
  struct Registered {
    std::string name;
    bool operator==(const Registered&) const = default;
  };
  struct Sessions {
    std::vector<SessionView> sessions;
    std::vector<ComputerView> computers;
    bool operator==(const Sessions&) const = default;
  };
  struct Sent {
    std::string id;
    SentState state;
    bool operator==(const Sent&) const = default;
  };
  struct Delivery {
    std::vector<DeliveredMessage> messages;
    bool more = false;
    std::uint64_t waiting = 0;
    bool stopped = false;
    std::vector<records::Notice> notices;
    bool operator==(const Delivery&) const = default;
  };
  struct Inbox {
    std::vector<records::InboxEntry> entries;
    bool more = false;
    bool operator==(const Inbox&) const = default;
  };
  struct Outbox {
    std::vector<records::OutgoingMessage> entries;
    bool more = false;
    bool operator==(const Outbox&) const = default;
  };
  struct Notices {
    std::vector<records::Notice> notices;
    bool operator==(const Notices&) const = default;
  };
  struct Usage {
    std::vector<records::ToolUsage> tools;
    std::optional<std::uint64_t> read_at_ms;
    bool operator==(const Usage&) const = default;
  };
  struct Event {
    BridgeEvent event;
    bool operator==(const Event&) const = default;
  };
  struct LinkDown {
    link::LinkDown down;
    bool operator==(const LinkDown&) const = default;
  };
  /// The person's answer to `ask_about`, and whether it was given on another
  /// computer; both false when no answer came in time.
  struct Answered {
    bool yes = false;
    bool elsewhere = false;
    bool operator==(const Answered&) const = default;
  };

  std::variant<Welcome, Pong, Done, AskedPerson, Refused, Registered, Sessions, Sent, Delivery, Inbox, Outbox, Notices,
               Usage, Event, LinkDown, Answered>
      value;
  bool operator==(const Reply&) const = default;
};

/// The reply's compact object, without a line end.
std::string write_reply(const Reply& r);
void write_sent_state(std::string& out, const SentState& s);
void write_refusal_code(std::string& out, RefusalCode c);

/// The reply on one line, read under the same rules as a request. The
/// members that may be absent: `usage.read_at_ms` (none),
/// `over_internet` of a delivered message and of a computer view (false),
/// `long_offline` (false) and `status` (none) of a session view.
json::Result<Reply> read_reply(std::string_view line);
json::Result<SentState> read_sent_state(const json::Value& v);
json::Result<RefusalCode> read_refusal_code(const json::Value& v);
json::Result<DeliveredMessage> read_delivered_message(const json::Value& v);
json::Result<SessionView> read_session_view(const json::Value& v);

// Hooks for the generic JSON readers and writers (members, lists).
void encode(std::string& out, const Question& q);
void encode(std::string& out, const AppAsk& a);
void encode(std::string& out, ToolChange c);
void encode(std::string& out, const BridgeEvent& e);
void encode(std::string& out, const SentState& s);
void encode(std::string& out, RefusalCode c);
void encode(std::string& out, const DeliveredMessage& m);
void encode(std::string& out, const SessionStatus& s);
void encode(std::string& out, const SessionView& s);
void encode(std::string& out, const ComputerView& c);
json::Status decode(const json::Value& v, Question& out);
json::Status decode(const json::Value& v, AppAsk& out);
json::Status decode(const json::Value& v, ToolChange& out);
json::Status decode(const json::Value& v, BridgeEvent& out);
json::Status decode(const json::Value& v, SentState& out);
json::Status decode(const json::Value& v, RefusalCode& out);
json::Status decode(const json::Value& v, DeliveredMessage& out);
json::Status decode(const json::Value& v, SessionStatus& out);
json::Status decode(const json::Value& v, SessionView& out);
json::Status decode(const json::Value& v, ComputerView& out);

}  // namespace bridge::protocol
