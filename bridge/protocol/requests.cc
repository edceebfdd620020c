// Requests and their JSON form.

#include "bridge/protocol/protocol.h"
#include "bridge/util/codec.h"

namespace bridge::codec {

using R = protocol::Request;

// The register request buffers its object before it knows the op, so its
// tool is also taken from the index 0 to 3.
template <>
struct Fields<R::Register> {
  // Only tool gets a custom decoder. The With entry replaces the plain reading of that one member
  // with decode_tool_or_index, while name is read as a plain Req member.
  static constexpr auto list =
      std::tuple{Req{"name", &R::Register::name}, With{"tool", &R::Register::tool, &records::decode_tool_or_index}};
};
template <>
struct Fields<R::Send> {
  // to and text are listed as Req; computer is listed as Opt.
  static constexpr auto list =
      std::tuple{Req{"to", &R::Send::to}, Opt{"computer", &R::Send::computer}, Req{"text", &R::Send::text}};
};
template <>
struct Fields<R::Inbox> {
  // Both members are listed as Opt, so an inbox request may carry neither.
  static constexpr auto list = std::tuple{Opt{"session", &R::Inbox::session}, Opt{"after", &R::Inbox::after}};
};
template <>
struct Fields<R::Approve> {
  static constexpr auto list = std::tuple{Req{"id", &R::Approve::id}};
};
template <>
struct Fields<R::Delete> {
  static constexpr auto list = std::tuple{Req{"id", &R::Delete::id}};
};
template <>
struct Fields<R::SetAuto> {
  static constexpr auto list = std::tuple{Req{"session", &R::SetAuto::session}, Req{"on", &R::SetAuto::on}};
};
template <>
struct Fields<R::Resume> {
  static constexpr auto list = std::tuple{Req{"session", &R::Resume::session}};
};
template <>
struct Fields<R::Outbox> {
  static constexpr auto list = std::tuple{Opt{"after", &R::Outbox::after}};
};
template <>
struct Fields<R::DeleteOutgoing> {
  static constexpr auto list = std::tuple{Req{"id", &R::DeleteOutgoing::id}};
};
template <>
struct Fields<R::LinkUp> {
  static constexpr auto list = std::tuple{Req{"up", &R::LinkUp::up}};
};
template <>
struct Fields<R::AskAbout> {
  static constexpr auto list =
      std::tuple{Req{"what", &R::AskAbout::what}, Req{"may_answer_elsewhere", &R::AskAbout::may_answer_elsewhere}};
};

}  // namespace bridge::codec

namespace bridge::protocol {

namespace {

// These are the eighteen op names, chosen under the op tag. read_request and write_request share
// this table, so both directions use the same spelling for every op.
constexpr std::string_view kOpNames[] = {
    "ping",   "list_sessions", "register", "send",   "read_inbox",      "inbox",   "approve", "delete",   "set_auto",
    "resume", "outbox",        "delete_outgoing", "notices", "usage", "watch", "link",    "link_up", "ask_about",
};

}  // namespace

// Parses a whole request line and selects the alternative whose name in kOpNames matches the op
// member. Any failure comes back as the Result's error.
json::Result<Request> read_request(std::string_view line) {
  return codec::read_tagged_line<Request>(line, "op", kOpNames);
}

// Mirrors read_request: the held alternative gives the op name, and its Fields list gives the
// members written after it.
std::string write_request(const Request& r) {
  std::string out;
  codec::write_tagged(out, "op", kOpNames, r.value);
  return out;
}

}  // namespace bridge::protocol
