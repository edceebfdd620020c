#pragma once
// What a broker exchanges with the link helper, the control-app connection
// that carries every frame between the brokers of the person's computers.
//
// `LinkUp` is what the link helper delivers (the "up" value of a "link_up"
// request); `LinkDown` is what the broker asks it to carry or do (the "down"
// value of a "link_down" reply). Both are objects tagged by "what". Every
// serial read here is held in canonical form, so serials received in any
// accepted spelling compare equal. This module is data and its conversion
// only: it keeps no state and decides nothing.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bridge/records/identity.h"
#include "bridge/util/json.h"

namespace bridge::link {

/// Channel labels: what the body of a frame holds. Compared byte for byte.
inline constexpr std::string_view kBridgeChannel = "mirelot.bridge.1";          // one bridge frame
inline constexpr std::string_view kConsentChannel = "mirelot.broker-consent.1";  // one consent message

/// One row of the link helper's list of computers.
struct LinkComputer {
  Serial serial;
  std::string name;  // as the link helper shows it; cleaned before it is shown or stored
  bool connected = false;
  bool over_internet = false;
  bool marked = false;  // the link helper's mark: such a computer gets less trust

  bool operator==(const LinkComputer&) const = default;
};

/// What the link helper delivers to the broker.
struct LinkUp {
  /// The whole list of computers the link helper knows, never a change to it.
  struct Computers {
    Serial own_serial;
    std::vector<LinkComputer> computers;
    std::optional<Serial> in_control;  // the computer in control of this one, if any
    bool operator==(const Computers&) const = default;
  };
  /// A frame from another computer; `kind` is a channel label.
  struct Frame {
    Serial from;
    std::string kind;
    std::string body;
    bool over_internet = false;
    bool marked = false;
    bool operator==(const Frame&) const = default;
  };
  struct Connected {
    Serial serial;
    bool operator==(const Connected&) const = default;
  };
  struct Disconnected {
    Serial serial;
    bool operator==(const Disconnected&) const = default;
  };
  struct Unpaired {
    Serial serial;
    bool operator==(const Unpaired&) const = default;
  };
  /// Usage readings: `tools` is the JSON text of a list of tool usages, kept
  /// unparsed here.
  struct Usage {
    std::string tools;
    bool operator==(const Usage&) const = default;
  };

  std::variant<Computers, Frame, Connected, Disconnected, Unpaired, Usage> value;

  bool operator==(const LinkUp&) const = default;
};

/// What the broker gives the link helper to carry or to do.
struct LinkDown {
  /// Carry `body` to the computer `to`, where it arrives as a frame of the same kind.
  struct Send {
    Serial to;
    std::string kind;
    std::string body;
    bool operator==(const Send&) const = default;
  };
  /// Bring the pointer back to this computer.
  struct BringThePointerBack {
    bool operator==(const BringThePointerBack&) const = default;
  };

  std::variant<Send, BringThePointerBack> value;

  bool operator==(const LinkDown&) const = default;
};

/// Reads one `LinkUp` from an already parsed value. Gives the message, or a
/// read error: not an object, a missing, repeated or unknown "what", a
/// missing or repeated key, a value of the wrong type, or a text that is no
/// valid serial ("not a valid serial"). Unknown keys are skipped; a missing
/// or null "in_control" reads as none.
json::Result<LinkUp> read_link_up(const json::Value& v);

/// Reads one `LinkDown` (used by clients that read the link stream).
json::Result<LinkDown> read_link_down(const json::Value& v);

/// Reads one `LinkComputer` object: all five keys required.
json::Result<LinkComputer> read_link_computer(const json::Value& v);

/// Append the compact JSON object: "what" first (for the messages), then
/// every key in declared order; a missing "in_control" is written as null.
void write_link_up(std::string& out, const LinkUp& up);
void write_link_down(std::string& out, const LinkDown& down);
void write_link_computer(std::string& out, const LinkComputer& c);

// Hooks for the generic JSON readers and writers (members, lists).
json::Status decode(const json::Value& v, LinkUp& out);
json::Status decode(const json::Value& v, LinkDown& out);
json::Status decode(const json::Value& v, LinkComputer& out);
inline void encode(std::string& out, const LinkUp& up) { write_link_up(out, up); }
inline void encode(std::string& out, const LinkDown& down) { write_link_down(out, down); }
inline void encode(std::string& out, const LinkComputer& c) { write_link_computer(out, c); }

}  // namespace bridge::link
