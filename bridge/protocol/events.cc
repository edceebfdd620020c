// Events, the questions and app asks they carry, and their JSON form.

#include "bridge/protocol/protocol.h"
#include "bridge/util/codec.h"

namespace bridge::codec {

using E = protocol::BridgeEvent;
using Q = protocol::Question;
using A = protocol::AppAsk;

// Each specialization lists a record's JSON members in the struct's declared order. Req members
// must be present when read; Opt members may be missing. Alternatives without members, such as
// open_pairing_window, sharing, clipboard, files or start_over, get no list here, so their object
// holds only the tag.
template <>
struct Fields<Q::Approve> {
  static constexpr auto list = std::tuple{Req{"id", &Q::Approve::id}, Req{"session", &Q::Approve::session}};
};
template <>
struct Fields<Q::SetAuto> {
  static constexpr auto list = std::tuple{Req{"session", &Q::SetAuto::session}};
};
template <>
struct Fields<Q::Resume> {
  static constexpr auto list = std::tuple{Req{"session", &Q::Resume::session}};
};

// "computer" is the other computer as the control app names it, carried as a plain string in every
// app ask that has one.
template <>
struct Fields<A::StartPairing> {
  static constexpr auto list = std::tuple{Req{"computer", &A::StartPairing::computer}};
};
template <>
struct Fields<A::Pairing> {
  static constexpr auto list = std::tuple{Req{"computer", &A::Pairing::computer}, Req{"code", &A::Pairing::code}};
};
template <>
struct Fields<A::SameCode> {
  static constexpr auto list = std::tuple{Req{"computer", &A::SameCode::computer}, Req{"code", &A::SameCode::code}};
};
template <>
struct Fields<A::LiftMark> {
  static constexpr auto list = std::tuple{Req{"computer", &A::LiftMark::computer}};
};
template <>
struct Fields<A::ScreenView> {
  static constexpr auto list = std::tuple{Req{"computer", &A::ScreenView::computer}};
};
template <>
struct Fields<A::Place> {
  static constexpr auto list = std::tuple{Req{"computer", &A::Place::computer}};
};
template <>
struct Fields<A::InternetPairing> {
  static constexpr auto list = std::tuple{Req{"computer", &A::InternetPairing::computer}};
};
template <>
struct Fields<A::InternetCode> {
  static constexpr auto list = std::tuple{Req{"computer", &A::InternetCode::computer}};
};
// minutes is Opt: a missing or null value reads as none, meaning until the person ends it, and
// none is written as null.
template <>
struct Fields<A::InternetWindow> {
  static constexpr auto list =
      std::tuple{Req{"computer", &A::InternetWindow::computer}, Opt{"minutes", &A::InternetWindow::minutes}};
};
// they_control_this_one is required, while minutes follows the same missing-or-null rule as
// internet_window.
template <>
struct Fields<A::InternetControl> {
  static constexpr auto list = std::tuple{Req{"computer", &A::InternetControl::computer},
                                          Req{"they_control_this_one", &A::InternetControl::they_control_this_one},
                                          Opt{"minutes", &A::InternetControl::minutes}};
};
template <>
struct Fields<A::TakeFiles> {
  static constexpr auto list =
      std::tuple{Req{"computer", &A::TakeFiles::computer}, Req{"files", &A::TakeFiles::files},
                 Req{"bytes", &A::TakeFiles::bytes}, Req{"past_daily_limit", &A::TakeFiles::past_daily_limit}};
};
template <>
struct Fields<A::FilesKnownFrom> {
  static constexpr auto list = std::tuple{Req{"computer", &A::FilesKnownFrom::computer}};
};
// change is written and read as a bare name through the ToolChange encode and decode hooks below,
// e.g. {"what":"tool","tool":"x","change":"update"}.
template <>
struct Fields<A::Tool> {
  static constexpr auto list = std::tuple{Req{"tool", &A::Tool::tool}, Req{"change", &A::Tool::change}};
};

// over_internet and paired_through_controller are the only Opt members of any event, so a
// needs_approval line without them still reads, with both false.
template <>
struct Fields<E::NeedsApproval> {
  static constexpr auto list = std::tuple{
      Req{"id", &E::NeedsApproval::id},
      Req{"session", &E::NeedsApproval::session},
      Req{"from_session", &E::NeedsApproval::from_session},
      Req{"from_computer", &E::NeedsApproval::from_computer},
      Req{"held", &E::NeedsApproval::held},
      Opt{"over_internet", &E::NeedsApproval::over_internet},
      Opt{"paired_through_controller", &E::NeedsApproval::paired_through_controller},
  };
};
template <>
struct Fields<E::NeedsApprovalToSend> {
  static constexpr auto list = std::tuple{
      Req{"id", &E::NeedsApprovalToSend::id},
      Req{"from_session", &E::NeedsApprovalToSend::from_session},
      Req{"to_session", &E::NeedsApprovalToSend::to_session},
      Req{"to_computer", &E::NeedsApprovalToSend::to_computer},
      Req{"over_internet", &E::NeedsApprovalToSend::over_internet},
  };
};
template <>
struct Fields<E::Ready> {
  static constexpr auto list = std::tuple{Req{"id", &E::Ready::id}, Req{"session", &E::Ready::session}};
};
template <>
struct Fields<E::Delivered> {
  static constexpr auto list = std::tuple{Req{"id", &E::Delivered::id}, Req{"session", &E::Delivered::session}};
};
template <>
struct Fields<E::Deleted> {
  static constexpr auto list = std::tuple{Req{"id", &E::Deleted::id}, Req{"session", &E::Deleted::session}};
};
template <>
struct Fields<E::Arrived> {
  static constexpr auto list = std::tuple{Req{"id", &E::Arrived::id}, Req{"to_session", &E::Arrived::to_session}};
};
template <>
struct Fields<E::Dropped> {
  static constexpr auto list =
      std::tuple{Req{"id", &E::Dropped::id}, Req{"from_session", &E::Dropped::from_session},
                 Req{"to_session", &E::Dropped::to_session}, Req{"reason", &E::Dropped::reason}};
};
template <>
struct Fields<E::LoopStopped> {
  static constexpr auto list = std::tuple{Req{"session", &E::LoopStopped::session},
                                          Req{"with", &E::LoopStopped::with}, Req{"rounds", &E::LoopStopped::rounds}};
};
// question nests a whole Question object, tagged by its own "what" and handled through the
// Question encode and decode hooks below.
template <>
struct Fields<E::PersonAsked> {
  static constexpr auto list = std::tuple{Req{"question", &E::PersonAsked::question}};
};
template <>
struct Fields<E::BetweenBrokers> {
  static constexpr auto list =
      std::tuple{Req{"from", &E::BetweenBrokers::from}, Req{"body", &E::BetweenBrokers::body},
                 Req{"over_internet", &E::BetweenBrokers::over_internet}};
};
template <>
struct Fields<E::ComputerUnpaired> {
  static constexpr auto list = std::tuple{Req{"serial", &E::ComputerUnpaired::serial}};
};
// what nests an AppAsk whose own tag is also "what", and the nesting keeps the two apart:
// {"event":"app_asks","token":7,"what":{"what":"tool","tool":"x","change":"connect"},"may_answer_elsewhere":false}.
template <>
struct Fields<E::AppAsks> {
  static constexpr auto list = std::tuple{Req{"token", &E::AppAsks::token}, Req{"what", &E::AppAsks::what},
                                          Req{"may_answer_elsewhere", &E::AppAsks::may_answer_elsewhere}};
};

}  // namespace bridge::codec

namespace bridge::protocol {

namespace {

// The names in each table line up by position with the alternatives of the matching std::variant:
// the nth name is written for the nth alternative and read back as it. Adding, removing or
// reordering an alternative needs the same change in its table.
constexpr std::string_view kQuestionNames[] = {"approve", "set_auto", "resume"};

// There are 20 names for AppAsk's 20 alternatives: index 3, "open_pairing_window", is
// OpenPairingWindow, and index 17, "tool", is Tool.
constexpr std::string_view kAppAskNames[] = {
    "start_pairing", "pairing",          "same_code",        "open_pairing_window", "lift_mark",
    "screen_view",   "place",            "internet_invitation", "internet_pairing", "internet_code",
    "internet_window", "internet_control", "sharing",        "clipboard",           "files",
    "take_files",    "files_known_from", "tool",             "start_over",          "trusted_computers",
};

// There are 14 names for BridgeEvent's 14 alternatives, e.g. index 10, "lagged", is Lagged.
constexpr std::string_view kEventNames[] = {
    "sessions_changed", "needs_approval", "needs_approval_to_send", "ready",  "delivered",
    "deleted",          "arrived",        "dropped",                "loop_stopped", "person_asked",
    "lagged",           "between_brokers", "computer_unpaired",     "app_asks",
};

}  // namespace

// Question and AppAsk share the tag key "what", while BridgeEvent uses "event".
void write_event(std::string& out, const BridgeEvent& e) { codec::write_tagged(out, "event", kEventNames, e.value); }
void write_question(std::string& out, const Question& q) { codec::write_tagged(out, "what", kQuestionNames, q.value); }
void write_app_ask(std::string& out, const AppAsk& a) { codec::write_tagged(out, "what", kAppAskNames, a.value); }
// Indexes the name table by the enum's value: Connect, 0, gives "connect", and Update, 2, gives
// "update".
void write_tool_change(std::string& out, ToolChange c) {
  json::write_string(out, kToolChangeNames[static_cast<std::size_t>(c)]);
}

// The tag is read from "event" and matched against kEventNames to choose the alternative, whose
// members are then read. A name outside the table fails the whole value.
json::Result<BridgeEvent> read_event(const json::Value& v) {
  return codec::read_tagged<BridgeEvent>(v, "event", kEventNames);
}

json::Result<Question> read_question(const json::Value& v) {
  return codec::read_tagged<Question>(v, "what", kQuestionNames);
}

json::Result<AppAsk> read_app_ask(const json::Value& v) {
  return codec::read_tagged<AppAsk>(v, "what", kAppAskNames);
}

json::Result<ToolChange> read_tool_change(const json::Value& v) {
  // change starts as Connect only so that it is initialised. It is returned only when decode_enum
  // succeeds; otherwise decode_enum's error is passed on, and "a tool change" describes the
  // expected value in that error.
  ToolChange change{};
  if (auto read = codec::decode_enum(v, kToolChangeNames, "a tool change", change); !read) {
    return std::unexpected(read.error());
  }
  return change;
}

// These are the hooks the generic member and list writers call for nested values, such as
// PersonAsked's question, AppAsks's what and Tool's change.
void encode(std::string& out, const Question& q) { write_question(out, q); }
void encode(std::string& out, const AppAsk& a) { write_app_ask(out, a); }
void encode(std::string& out, ToolChange c) { write_tool_change(out, c); }
void encode(std::string& out, const BridgeEvent& e) { write_event(out, e); }

// These are the matching readers, turning the Result of the readers above into a Status through
// codec::assign.
json::Status decode(const json::Value& v, Question& out) { return codec::assign(read_question(v), out); }
json::Status decode(const json::Value& v, AppAsk& out) { return codec::assign(read_app_ask(v), out); }
json::Status decode(const json::Value& v, ToolChange& out) { return codec::assign(read_tool_change(v), out); }
json::Status decode(const json::Value& v, BridgeEvent& out) { return codec::assign(read_event(v), out); }

}  // namespace bridge::protocol
