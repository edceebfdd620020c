#pragma once
// The broker's port to the link helper, its only way to other computers.
//
// The port keeps what the link helper last reported about the other computers
// (the list, its own serial, the computer in control of this one) and holds
// the sending end of the queue whose receiving end the link helper's
// connection streams out. It has two faces: `Link`, the narrow interface the
// broker state holds, and `LinkHandle`, which also attaches a link helper,
// takes the helper's reports and serves the approval code.
//
// Copies of a `LinkHandle` share one state under one short lock. That lock is
// the broker's innermost: it is taken while the broker state's lock is held,
// never the other way round, never across a wait, and only the queue's own
// lock is taken inside it. No operation reports an error: a message posted
// while no link helper is attached, or after its connection ended, is lost
// without a word.

#include <asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bridge/async/queue.h"
#include "bridge/records/identity.h"
#include "bridge/link/link.h"

namespace bridge::link {

/// One other computer as the broker state sees it: a `LinkComputer` without
/// the mark.
struct LinkedComputer {
  Serial serial;
  std::string name;  // display name
  bool connected = false;
  bool over_internet = false;

  bool operator==(const LinkedComputer&) const = default;
};

/// What the broker state needs of the port.
class Link {
 public:
  virtual ~Link() = default;

  /// This computer's serial as the port was made with.
  virtual Serial serial() const = 0;

  /// The other computers, in the link helper's order, with display names.
  virtual std::vector<LinkedComputer> computers() const = 0;

  /// Hands `LinkDown::Send {to, kind, body}` to the link helper during the
  /// call; the result is already complete, and a result never awaited has
  /// still sent.
  virtual asio::awaitable<void> send(const Serial& to, std::string kind, std::string body) = 0;

  /// The mark of the listed computer; true when it is not listed.
  virtual bool is_marked(const Serial& serial) const = 0;
};

class LinkHandle final : public Link {
 public:
  /// A handle with this computer's serial and an empty state.
  explicit LinkHandle(Serial serial);

  /// Replaces the list, own serial and computer in control together, as the
  /// link helper's last list of computers gives them; names are cleaned to
  /// display names first.
  void update(Serial own_serial, std::vector<LinkComputer> computers, std::optional<Serial> in_control);

  /// Puts `down` on the attached link helper's queue; drops it when none is
  /// attached or its connection is gone. Posts keep the order in which they
  /// took the lock.
  void post(LinkDown down) const;

  /// A new queue for a new link helper, whose sending end replaces the one
  /// held. The earlier helper's receiver still gives what was queued on it,
  /// then reports the queue closed.
  async::QueueReceiver<LinkDown> attach();

  /// A copy of the first row with that serial (compared byte for byte); none
  /// when no row matches.
  std::optional<LinkComputer> find_computer(const Serial& serial) const;

  /// The own serial the link helper reported, else the construction serial.
  Serial own_serial() const;

  /// The computer in control of this one when it is listed, connected, not
  /// over the internet and not marked; none otherwise.
  std::optional<LinkComputer> controller() const;

  Serial serial() const override { return serial_; }
  std::vector<LinkedComputer> computers() const override;
  asio::awaitable<void> send(const Serial& to, std::string kind, std::string body) override;
  bool is_marked(const Serial& serial) const override;

 private:
  struct State {
    std::mutex mutex;
    std::vector<LinkComputer> computers;
    std::optional<Serial> own_serial;
    std::optional<Serial> in_control;
    std::optional<async::QueueSender<LinkDown>> sender;
  };

  Serial serial_;
  std::shared_ptr<State> state_;
};

}  // namespace bridge::link
