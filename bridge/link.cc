/*
 * Converts the link helper's messages between parsed JSON and text by hand. Each reader reads the
 * "what" tag, picks the matching variant and fills its fields through a json::Record, whose finish
 * call gives the outcome. The decode overloads wrap the readers so the generic JSON readers can
 * fill a caller's value, which is assigned only on success and so is left as it was after a failed
 * read. The writers visit the variant, write "what" first and then that variant's keys, writing
 * serials through records::write_serial_field.
 */
#include "bridge/link.h"

#include <utility>

namespace bridge::link {

namespace {

// Lets std::visit take one lambda per variant alternative. C++20 aggregate deduction builds it
// straight from the braced lambdas, with no deduction guide.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// Both message readers pass on the errors of json::read_tag unchanged.
json::Result<std::string_view> read_what(const json::Value& v) { return json::read_tag(v, "what"); }

json::Error unknown_what(std::string_view what, std::string_view type) {
  // The text shows the tag as received and the kind of object, e.g. "unknown variant `ping` of a
  // link message".
  return json::Error{"unknown variant `" + std::string(what) + "` of " + std::string(type)};
}

// Reads the keys of one variant from the object that also holds "what"; the
// tag itself is one more key the variant does not know and so skips.
template <class T, class Fill>
json::Status read_variant(const json::Value& v, std::string_view type, T& out, Fill&& fill) {
  json::Record r(v, type);
  // The fill lambda only chains req and opt calls and returns nothing, so the result for all the
  // keys comes from finish alone.
  fill(r, out);
  return r.finish();
}

}  // namespace

json::Result<LinkComputer> read_link_computer(const json::Value& v) {
  LinkComputer c;
  // All five keys are required. The record's name, "a computer", is what its error texts call the
  // object.
  json::Record r(v, "a computer");
  r.req("serial", c.serial)
      .req("name", c.name)
      .req("connected", c.connected)
      .req("over_internet", c.over_internet)
      .req("marked", c.marked);
  // On error the partly filled row is dropped, so only a fully read computer is returned.
  if (auto s = r.finish(); !s) return std::unexpected(s.error());
  return c;
}

json::Status decode(const json::Value& v, LinkComputer& out) {
  auto c = read_link_computer(v);
  if (!c) return std::unexpected(c.error());
  out = std::move(*c);
  return {};
}

// The tag is read first and chooses the variant, so an unknown tag fails before any other key is
// looked at. Each branch moves its message into up before s is checked; up is simply not returned
// when s holds an error.
json::Result<LinkUp> read_link_up(const json::Value& v) {
  auto what = read_what(v);
  if (!what) return std::unexpected(what.error());
  constexpr std::string_view type = "a link message";
  LinkUp up;
  json::Status s;
  if (*what == "computers") {
    LinkUp::Computers m;
    s = read_variant(v, type, m, [](json::Record& r, LinkUp::Computers& m) {
      // in_control is optional with an empty default, so a missing key reads as no computer in
      // control.
      r.req("own_serial", m.own_serial).req("computers", m.computers).opt("in_control", m.in_control, {});
    });
    up.value = std::move(m);
  } else if (*what == "frame") {
    LinkUp::Frame m;
    s = read_variant(v, type, m, [](json::Record& r, LinkUp::Frame& m) {
      r.req("from", m.from)
          .req("kind", m.kind)
          .req("body", m.body)
          .req("over_internet", m.over_internet)
          .req("marked", m.marked);
    });
    up.value = std::move(m);
  } else if (*what == "connected") {
    LinkUp::Connected m;
    s = read_variant(v, type, m, [](json::Record& r, LinkUp::Connected& m) { r.req("serial", m.serial); });
    up.value = std::move(m);
  } else if (*what == "disconnected") {
    LinkUp::Disconnected m;
    s = read_variant(v, type, m, [](json::Record& r, LinkUp::Disconnected& m) { r.req("serial", m.serial); });
    up.value = std::move(m);
  } else if (*what == "unpaired") {
    LinkUp::Unpaired m;
    s = read_variant(v, type, m, [](json::Record& r, LinkUp::Unpaired& m) { r.req("serial", m.serial); });
    up.value = std::move(m);
  } else if (*what == "usage") {
    LinkUp::Usage m;
    s = read_variant(v, type, m, [](json::Record& r, LinkUp::Usage& m) { r.req("tools", m.tools); });
    up.value = std::move(m);
  } else {
    return std::unexpected(unknown_what(*what, type));
  }
  // This one check covers every branch above, because each of them only sets s.
  if (!s) return std::unexpected(s.error());
  return up;
}

// Each branch returns directly. BringThePointerBack has no keys and is built without a Record, so
// other keys beside its tag are never read or checked, while a send object goes through finish.
json::Result<LinkDown> read_link_down(const json::Value& v) {
  auto what = read_what(v);
  if (!what) return std::unexpected(what.error());
  constexpr std::string_view type = "a link order";
  if (*what == "send") {
    LinkDown::Send m;
    auto s = read_variant(v, type, m, [](json::Record& r, LinkDown::Send& m) {
      r.req("to", m.to).req("kind", m.kind).req("body", m.body);
    });
    if (!s) return std::unexpected(s.error());
    return LinkDown{std::move(m)};
  }
  if (*what == "bring_the_pointer_back") return LinkDown{LinkDown::BringThePointerBack{}};
  return std::unexpected(unknown_what(*what, type));
}

json::Status decode(const json::Value& v, LinkUp& out) {
  auto up = read_link_up(v);
  if (!up) return std::unexpected(up.error());
  out = std::move(*up);
  return {};
}

json::Status decode(const json::Value& v, LinkDown& out) {
  auto down = read_link_down(v);
  if (!down) return std::unexpected(down.error());
  out = std::move(*down);
  return {};
}

// The serial goes through write_serial_field and the rest follow as plain fields, under the same
// names read_link_computer requires. close ends the object.
void write_link_computer(std::string& out, const LinkComputer& c) {
  json::ObjectWriter w(out);
  records::write_serial_field(w, "serial", c.serial);
  w.field("name", c.name).field("connected", c.connected).field("over_internet", c.over_internet).field("marked", c.marked);
  w.close();
}

void write_link_up(std::string& out, const LinkUp& up) {
  json::ObjectWriter w(out);
  // Every branch writes "what" before its own keys. close comes after the visit, so each
  // alternative's object is ended the same way.
  std::visit(Overloaded{
                 [&](const LinkUp::Computers& m) {
                   w.field("what", "computers");
                   records::write_serial_field(w, "own_serial", m.own_serial);
                   // in_control is written even when empty.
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
                 [&](const LinkUp::Connected& m) {
                   w.field("what", "connected");
                   records::write_serial_field(w, "serial", m.serial);
                 },
                 [&](const LinkUp::Disconnected& m) {
                   w.field("what", "disconnected");
                   records::write_serial_field(w, "serial", m.serial);
                 },
                 [&](const LinkUp::Unpaired& m) {
                   w.field("what", "unpaired");
                   records::write_serial_field(w, "serial", m.serial);
                 },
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
