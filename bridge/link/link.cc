#include "bridge/link/link.h"

#include <utility>

#include "bridge/records/record_reading.h"
#include "bridge/util/overloaded.h"

namespace bridge::link {

namespace {

json::Error unknown_what(std::string_view what, std::string_view type) {
  return json::Error{"unknown variant `" + std::string(what) + "` of " + std::string(type)};
}

// The three messages that name one computer.
template <class T>
json::Result<LinkUp> read_serial_only(json::Record& r) {
  T m;
  r.req("serial", m.serial);
  return records::finish(r, LinkUp{std::move(m)});
}

void write_serial_only(json::ObjectWriter& w, std::string_view what, const Serial& serial) {
  w.field("what", what);
  records::write_serial_field(w, "serial", serial);
}

}  // namespace

json::Result<LinkComputer> read_link_computer(const json::Value& v) {
  LinkComputer c;
  json::Record r(v, "a computer");
  r.req("serial", c.serial)
      .req("name", c.name)
      .req("connected", c.connected)
      .req("over_internet", c.over_internet)
      .req("marked", c.marked);
  return records::finish(r, std::move(c));
}

json::Result<LinkUp> read_link_up(const json::Value& v) {
  auto what = json::read_tag(v, "what");
  if (!what) return std::unexpected(what.error());
  // The tag is one more key that the variant does not know, so it is skipped.
  json::Record r(v, "a link message");
  if (*what == "computers") {
    LinkUp::Computers m;
    r.req("own_serial", m.own_serial).req("computers", m.computers).opt("in_control", m.in_control, {});
    return records::finish(r, LinkUp{std::move(m)});
  }
  if (*what == "frame") {
    LinkUp::Frame m;
    r.req("from", m.from)
        .req("kind", m.kind)
        .req("body", m.body)
        .req("over_internet", m.over_internet)
        .req("marked", m.marked);
    return records::finish(r, LinkUp{std::move(m)});
  }
  if (*what == "connected") return read_serial_only<LinkUp::Connected>(r);
  if (*what == "disconnected") return read_serial_only<LinkUp::Disconnected>(r);
  if (*what == "unpaired") return read_serial_only<LinkUp::Unpaired>(r);
  if (*what == "usage") {
    LinkUp::Usage m;
    r.req("tools", m.tools);
    return records::finish(r, LinkUp{std::move(m)});
  }
  return std::unexpected(unknown_what(*what, "a link message"));
}

json::Result<LinkDown> read_link_down(const json::Value& v) {
  auto what = json::read_tag(v, "what");
  if (!what) return std::unexpected(what.error());
  json::Record r(v, "a link order");
  if (*what == "send") {
    LinkDown::Send m;
    r.req("to", m.to).req("kind", m.kind).req("body", m.body);
    return records::finish(r, LinkDown{std::move(m)});
  }
  if (*what == "bring_the_pointer_back") return records::finish(r, LinkDown{LinkDown::BringThePointerBack{}});
  return std::unexpected(unknown_what(*what, "a link order"));
}

json::Status decode(const json::Value& v, LinkUp& out) { return records::assign(read_link_up(v), out); }
json::Status decode(const json::Value& v, LinkDown& out) { return records::assign(read_link_down(v), out); }
json::Status decode(const json::Value& v, LinkComputer& out) { return records::assign(read_link_computer(v), out); }

void write_link_computer(std::string& out, const LinkComputer& c) {
  json::ObjectWriter w(out);
  records::write_serial_field(w, "serial", c.serial);
  w.field("name", c.name).field("connected", c.connected).field("over_internet", c.over_internet).field("marked", c.marked);
  w.close();
}

void write_link_up(std::string& out, const LinkUp& up) {
  json::ObjectWriter w(out);
  std::visit(Overloaded{
                 [&](const LinkUp::Computers& m) {
                   w.field("what", "computers");
                   records::write_serial_field(w, "own_serial", m.own_serial);
                   w.field("computers", m.computers).field("in_control", m.in_control);
                 },
                 [&](const LinkUp::Frame& m) {
                   w.field("what", "frame");
                   records::write_serial_field(w, "from", m.from);
                   w.field("kind", m.kind)
                       .field("body", m.body)
                       .field("over_internet", m.over_internet)
                       .field("marked", m.marked);
                 },
                 [&](const LinkUp::Connected& m) { write_serial_only(w, "connected", m.serial); },
                 [&](const LinkUp::Disconnected& m) { write_serial_only(w, "disconnected", m.serial); },
                 [&](const LinkUp::Unpaired& m) { write_serial_only(w, "unpaired", m.serial); },
                 [&](const LinkUp::Usage& m) { w.field("what", "usage").field("tools", m.tools); },
             },
             up.value);
  w.close();
}

void write_link_down(std::string& out, const LinkDown& down) {
  json::ObjectWriter w(out);
  std::visit(Overloaded{
                 [&](const LinkDown::Send& m) {
                   w.field("what", "send");
                   records::write_serial_field(w, "to", m.to);
                   w.field("kind", m.kind).field("body", m.body);
                 },
                 [&](const LinkDown::BringThePointerBack&) { w.field("what", "bring_the_pointer_back"); },
             },
             down.value);
  w.close();
}

}  // namespace bridge::link
