/*
 * Gives the link conversions through the generic codec. Each Fields specialization lists a
 * struct's keys as required or optional member pointers, and codec::read_members, read_tagged,
 * write_record and write_tagged walk those lists. The name arrays pair each "what" value with a
 * variant alternative by position, so their order must follow the std::variant order in the
 * header. The readers, decode hooks and writers are thin forwards to the codec.
 */
#include "bridge/link/link.h"

#include "bridge/util/codec.h"

namespace bridge::codec {

using link::LinkComputer;
using U = link::LinkUp;
using D = link::LinkDown;

template <>
struct Fields<LinkComputer> {
  // The order of this list is the order in which the record's keys are written.
  static constexpr auto list =
      std::tuple{Req{"serial", &LinkComputer::serial}, Req{"name", &LinkComputer::name},
                 Req{"connected", &LinkComputer::connected}, Req{"over_internet", &LinkComputer::over_internet},
                 Req{"marked", &LinkComputer::marked}};
};

template <>
struct Fields<U::Computers> {
  // in_control is the only optional key among the link messages.
  static constexpr auto list =
      std::tuple{Req{"own_serial", &U::Computers::own_serial}, Req{"computers", &U::Computers::computers},
                 Opt{"in_control", &U::Computers::in_control}};
};
template <>
struct Fields<U::Frame> {
  static constexpr auto list =
      std::tuple{Req{"from", &U::Frame::from}, Req{"kind", &U::Frame::kind}, Req{"body", &U::Frame::body},
                 Req{"over_internet", &U::Frame::over_internet}, Req{"marked", &U::Frame::marked}};
};
// The three messages that name one computer.
template <class T>
struct SerialOnly {
  // The three specializations below inherit this list, so each of them reads and writes the single
  // "serial" key.
  static constexpr auto list = std::tuple{Req{"serial", &T::serial}};
};
template <>
struct Fields<U::Connected> : SerialOnly<U::Connected> {};
template <>
struct Fields<U::Disconnected> : SerialOnly<U::Disconnected> {};
template <>
struct Fields<U::Unpaired> : SerialOnly<U::Unpaired> {};
template <>
struct Fields<U::Usage> {
  static constexpr auto list = std::tuple{Req{"tools", &U::Usage::tools}};
};

template <>
struct Fields<D::Send> {
  static constexpr auto list =
      std::tuple{Req{"to", &D::Send::to}, Req{"kind", &D::Send::kind}, Req{"body", &D::Send::body}};
};

}  // namespace bridge::codec

namespace bridge::link {

namespace {

// Name i stands for alternative i of LinkUp::value. A new message needs its name at the same
// position as its alternative.
constexpr std::string_view kLinkUpNames[] = {"computers", "frame", "connected", "disconnected", "unpaired", "usage"};
// Order as in LinkDown::value: send, then bring the pointer back.
constexpr std::string_view kLinkDownNames[] = {"send", "bring_the_pointer_back"};

}  // namespace

json::Result<LinkComputer> read_link_computer(const json::Value& v) {
  return codec::read_members<LinkComputer>(v, "a computer");
}

json::Result<LinkUp> read_link_up(const json::Value& v) {
  // .what is the noun the codec uses in error texts; .tag is the key holding the variant name.
  return codec::read_tagged<LinkUp>(v, {.tag = "what", .what = "a link message"}, kLinkUpNames);
}

json::Result<LinkDown> read_link_down(const json::Value& v) {
  return codec::read_tagged<LinkDown>(v, {.tag = "what", .what = "a link order"}, kLinkDownNames);
}

// Each decode hook hands its reader's result and the caller's value to codec::assign.
json::Status decode(const json::Value& v, LinkUp& out) { return codec::assign(read_link_up(v), out); }
json::Status decode(const json::Value& v, LinkDown& out) { return codec::assign(read_link_down(v), out); }
json::Status decode(const json::Value& v, LinkComputer& out) { return codec::assign(read_link_computer(v), out); }

void write_link_computer(std::string& out, const LinkComputer& c) { codec::write_record(out, c); }

void write_link_up(std::string& out, const LinkUp& up) { codec::write_tagged(out, "what", kLinkUpNames, up.value); }

void write_link_down(std::string& out, const LinkDown& down) {
  codec::write_tagged(out, "what", kLinkDownNames, down.value);
}

}  // namespace bridge::link
