// Replies, the values only replies carry, and their JSON form.

#include "bridge/protocol/protocol.h"
#include "bridge/util/codec.h"

namespace bridge::codec {

using P = protocol::Reply;
using S = protocol::SentState;
using protocol::ComputerView;
using protocol::DeliveredMessage;
using protocol::SessionStatus;
using protocol::SessionView;

// Each Fields specialization pairs a JSON member name with the struct member it maps to, in order.
// The codec reads and writes records through these lists, so renaming a string here changes the
// wire form, while renaming the struct member does not.
template <>
struct Fields<S::Waiting> {
  static constexpr auto list = std::tuple{Req{"held", &S::Waiting::held}};
};
template <>
struct Fields<S::Queued> {
  static constexpr auto list = std::tuple{Req{"computer_connected", &S::Queued::computer_connected}};
};

// Of the eight members of a delivered message, only over_internet is listed as Opt; the other
// seven are Req.
template <>
struct Fields<DeliveredMessage> {
  using M = DeliveredMessage;
  static constexpr auto list = std::tuple{
      Req{"id", &M::id},
      Req{"from_session", &M::from_session},
      Req{"from_tool", &M::from_tool},
      Req{"from_computer", &M::from_computer},
      Req{"here", &M::here},
      Opt{"over_internet", &M::over_internet},
      Req{"sent_at_ms", &M::sent_at_ms},
      Req{"framed", &M::framed},
  };
};
template <>
struct Fields<SessionStatus> {
  using T = SessionStatus;
  // The wire name auto maps to the auto_delivery member, so the JSON key and the C++ name differ
  // here, unlike the other three.
  static constexpr auto list = std::tuple{Req{"auto", &T::auto_delivery}, Req{"stopped", &T::stopped},
                                          Req{"waiting", &T::waiting}, Req{"ready", &T::ready}};
};
// The last two members are left out when they hold their default.
template <>
struct Fields<SessionView> {
  using V = SessionView;
  static constexpr auto list = std::tuple{
      Req{"name", &V::name},              Req{"tool", &V::tool},       Req{"computer", &V::computer},
      Req{"serial", &V::serial},          Req{"here", &V::here},       Req{"online", &V::online},
      Sparse{"long_offline", &V::long_offline}, Sparse{"status", &V::status},
  };
};
template <>
struct Fields<ComputerView> {
  using C = ComputerView;
  // As in DeliveredMessage, over_internet is the one member listed as Opt; the other four are Req.
  static constexpr auto list = std::tuple{Req{"name", &C::name}, Req{"serial", &C::serial}, Req{"here", &C::here},
                                          Req{"connected", &C::connected}, Opt{"over_internet", &C::over_internet}};
};

template <>
struct Fields<P::Welcome> {
  static constexpr auto list = std::tuple{Req{"role", &P::Welcome::role}};
};
template <>
struct Fields<P::Refused> {
  static constexpr auto list = std::tuple{Req{"code", &P::Refused::code}};
};
template <>
struct Fields<P::Registered> {
  static constexpr auto list = std::tuple{Req{"name", &P::Registered::name}};
};
template <>
struct Fields<P::Sessions> {
  static constexpr auto list =
      std::tuple{Req{"sessions", &P::Sessions::sessions}, Req{"computers", &P::Sessions::computers}};
};
template <>
struct Fields<P::Sent> {
  // state holds a SentState. The encode and decode overloads at the end of this file give that
  // type its form: an object tagged under kind.
  static constexpr auto list = std::tuple{Req{"id", &P::Sent::id}, Req{"state", &P::Sent::state}};
};
template <>
struct Fields<P::Delivery> {
  using D = P::Delivery;
  static constexpr auto list = std::tuple{Req{"messages", &D::messages}, Req{"more", &D::more},
                                          Req{"waiting", &D::waiting}, Req{"stopped", &D::stopped},
                                          Req{"notices", &D::notices}};
};
template <>
struct Fields<P::Inbox> {
  static constexpr auto list = std::tuple{Req{"entries", &P::Inbox::entries}, Req{"more", &P::Inbox::more}};
};
template <>
struct Fields<P::Outbox> {
  static constexpr auto list = std::tuple{Req{"entries", &P::Outbox::entries}, Req{"more", &P::Outbox::more}};
};
template <>
struct Fields<P::Notices> {
  static constexpr auto list = std::tuple{Req{"notices", &P::Notices::notices}};
};
template <>
struct Fields<P::Usage> {
  // read_at_ms is the only member listed as Opt among all the reply bodies in this file.
  static constexpr auto list = std::tuple{Req{"tools", &P::Usage::tools}, Opt{"read_at_ms", &P::Usage::read_at_ms}};
};
template <>
struct Fields<P::Event> {
  static constexpr auto list = std::tuple{Req{"event", &P::Event::event}};
};
template <>
struct Fields<P::LinkDown> {
  static constexpr auto list = std::tuple{Req{"down", &P::LinkDown::down}};
};
template <>
struct Fields<P::Answered> {
  static constexpr auto list = std::tuple{Req{"yes", &P::Answered::yes}, Req{"elsewhere", &P::Answered::elsewhere}};
};

}  // namespace bridge::codec

namespace bridge::protocol {

namespace {

// These are the names of the four sent-state kinds, written under the kind tag. write_sent_state
// and read_sent_state share this one table, so writing and reading agree on every spelling.
constexpr std::string_view kSentStateNames[] = {"waiting", "ready", "queued", "waiting_here"};

// These are the sixteen reply names, selected under the reply tag. write_reply and read_reply both
// use this table, so a change to it alters both directions at once.
constexpr std::string_view kReplyNames[] = {
    "welcome", "pong",   "done",   "asked_person", "refused", "registered", "sessions",  "sent",
    "delivery", "inbox", "outbox", "notices",      "usage",   "event",      "link_down", "answered",
};

}  // namespace

// Writes the reply into a fresh string under the reply tag. The held alternative decides both the
// tag's name and the members that follow it, through that alternative's Fields list.
std::string write_reply(const Reply& r) {
  std::string out;
  codec::write_tagged(out, "reply", kReplyNames, r.value);
  return out;
}

void write_sent_state(std::string& out, const SentState& s) {
  codec::write_tagged(out, "kind", kSentStateNames, s.value);
}

void write_refusal_code(std::string& out, RefusalCode c) {
  // The code's underlying value indexes the name table directly. The enum's order must match
  // kRefusalCodeNames, and every code needs an entry there.
  json::write_string(out, kRefusalCodeNames[static_cast<std::size_t>(c)]);
}

// Takes a whole line of text rather than an already parsed value, unlike the other readers in this
// file.
json::Result<Reply> read_reply(std::string_view line) {
  return codec::read_tagged_line<Reply>(line, "reply", kReplyNames);
}

// Works on a JSON value already parsed, such as the state member inside a sent reply.
json::Result<SentState> read_sent_state(const json::Value& v) {
  return codec::read_tagged<SentState>(v, "kind", kSentStateNames);
}

json::Result<RefusalCode> read_refusal_code(const json::Value& v) {
  // Starts from a value-initialized code. On failure that code is dropped, and the decode error is
  // passed on unchanged.
  RefusalCode code{};
  if (auto read = codec::decode_enum(v, kRefusalCodeNames, "a refusal code", code); !read) {
    return std::unexpected(read.error());
  }
  return code;
}

json::Result<DeliveredMessage> read_delivered_message(const json::Value& v) {
  return codec::read_members<DeliveredMessage>(v, "a delivered message");
}

json::Result<SessionView> read_session_view(const json::Value& v) {
  return codec::read_members<SessionView>(v, "a session view");
}

// These are the per-type encode hooks. The tagged SentState and the enum RefusalCode go through
// their own writers above; the four record types go through write_record and their Fields lists.
void encode(std::string& out, const SentState& s) { write_sent_state(out, s); }
void encode(std::string& out, RefusalCode c) { write_refusal_code(out, c); }
void encode(std::string& out, const DeliveredMessage& m) { codec::write_record(out, m); }
void encode(std::string& out, const SessionStatus& s) { codec::write_record(out, s); }
void encode(std::string& out, const ComputerView& c) { codec::write_record(out, c); }

void encode(std::string& out, const SessionView& s) { codec::write_record(out, s); }

// The decode hooks reuse the same readers as the read_* functions. A member decoded inside a
// larger record is therefore checked exactly as a top-level read would check it.
json::Status decode(const json::Value& v, SentState& out) { return codec::assign(read_sent_state(v), out); }
json::Status decode(const json::Value& v, RefusalCode& out) { return codec::assign(read_refusal_code(v), out); }
json::Status decode(const json::Value& v, DeliveredMessage& out) {
  return codec::assign(read_delivered_message(v), out);
}
// These hooks call read_members directly. The string names the record in any error it reports.
json::Status decode(const json::Value& v, SessionStatus& out) {
  return codec::assign(codec::read_members<SessionStatus>(v, "a session status"), out);
}
json::Status decode(const json::Value& v, SessionView& out) { return codec::assign(read_session_view(v), out); }
json::Status decode(const json::Value& v, ComputerView& out) {
  return codec::assign(codec::read_members<ComputerView>(v, "a computer view"), out);
}

}  // namespace bridge::protocol
