#pragma once
// A stand-in for the link helper between the brokers of two computers.
//
// It attaches to each broker's link port, takes every `LinkDown::Send` that
// broker posts for the other computer and hands it to the other broker as a
// `LinkUp::Frame` from the first, as the real helper carries frames between
// computers. It also tells each broker the list of computers (the other one,
// connected or not, marked or not) and reports the link going down and up.
//
//   LinkStandIn link(runtime.executor(), {a.broker, serial_a, "desk"},
//                    {b.broker, serial_b, "laptop"});
//   link.start();            // both lists sent, frames carried from now on
//   link.cut();              // disconnected: frames are lost both ways
//   link.restore();          // connected again
//   co_await link.stop();    // before the brokers and the runtime go
//
// Frames posted while the link is cut, or in a direction that was told to
// lose its frames (`lose(from_a, true)`), are dropped and counted, as frames
// lost on the way between two computers are.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "bridge/async/task_set.h"
#include "bridge/broker/link.h"
#include "bridge/link/link.h"

namespace testing_support {

class LinkStandIn {
 public:
  /// One computer: its broker and how the other computer knows it.
  struct Side {
    std::shared_ptr<bridge::broker::Broker> broker;
    bridge::Serial serial;
    std::string name;
  };

  LinkStandIn(asio::any_io_executor executor, Side a, Side b)
      : executor_(std::move(executor)), a_(std::move(a)), b_(std::move(b)) {}

  LinkStandIn(const LinkStandIn&) = delete;
  LinkStandIn& operator=(const LinkStandIn&) = delete;

  /// Sends both lists of computers, then carries frames both ways.
  void start() {
    tell_computers();
    // Attached here, before anything can be posted, so that no frame is lost
    // to a pump that has not started yet.
    auto from_a = bridge::link::LinkHandle(*a_.broker->link).attach();
    auto from_b = bridge::link::LinkHandle(*b_.broker->link).attach();
    pumps_.spawn(executor_, pump(std::move(from_a), a_, b_, lose_from_a_));
    pumps_.spawn(executor_, pump(std::move(from_b), b_, a_, lose_from_b_));
  }

  /// Ends the carrying; awaited before the brokers go.
  asio::awaitable<void> stop() {
    pumps_.abort_all();
    co_await pumps_.join();
  }

  /// Each broker learns the other as connected, marked and over the
  /// internet as given here, with the next list.
  void set_marked(bool marked) {
    marked_ = marked;
    tell_computers();
  }
  void set_over_internet(bool over_internet) {
    over_internet_ = over_internet;
    tell_computers();
  }

  /// The link goes down: frames are lost from now on, and each broker is
  /// told the other is disconnected.
  void cut() {
    connected_ = false;
    tell_computers();
    report(a_, bridge::link::LinkUp::Disconnected{b_.serial});
    report(b_, bridge::link::LinkUp::Disconnected{a_.serial});
  }

  /// The link is back: each broker is told the other is connected.
  void restore() {
    connected_ = true;
    tell_computers();
    report(a_, bridge::link::LinkUp::Connected{b_.serial});
    report(b_, bridge::link::LinkUp::Connected{a_.serial});
  }

  /// Frames posted by the first (`from_a`) or the second broker are lost
  /// while `on` holds.
  void lose(bool from_a, bool on) { (from_a ? lose_from_a_ : lose_from_b_) = on; }

  /// Frames carried to the other broker, and frames lost, so far.
  std::uint64_t carried() const { return carried_; }
  std::uint64_t lost() const { return lost_; }

 private:
  static void report(const Side& to, bridge::link::LinkUp::Connected up) {
    (void)bridge::broker::handle_link_up(*to.broker, bridge::link::LinkUp{std::move(up)});
  }
  static void report(const Side& to, bridge::link::LinkUp::Disconnected up) {
    (void)bridge::broker::handle_link_up(*to.broker, bridge::link::LinkUp{std::move(up)});
  }

  // Each broker's list: the other computer as the link sees it now.
  void tell_computers() {
    const bool connected = connected_;
    auto list_for = [&](const Side& self, const Side& other) {
      bridge::link::LinkComputer row{other.serial, other.name, connected, over_internet_, marked_};
      (void)bridge::broker::handle_link_up(
          *self.broker, bridge::link::LinkUp{bridge::link::LinkUp::Computers{self.serial, {row}, std::nullopt}});
    };
    list_for(a_, b_);
    list_for(b_, a_);
  }

  // Carries what `from` posts to `to`. The stand-in's settings are read per
  // frame, so a cut takes effect on the next one. Runs until `stop`, which
  // the stand-in outlives.
  asio::awaitable<void> pump(bridge::async::QueueReceiver<bridge::link::LinkDown> queue, Side from, Side to,
                             const std::atomic<bool>& lose) {
    for (;;) {
      auto down = co_await queue.receive();
      if (!down) co_return;
      auto* send = std::get_if<bridge::link::LinkDown::Send>(&down->value);
      if (!send) continue;
      if (!connected_ || lose || send->to != to.serial) {
        ++lost_;
        continue;
      }
      ++carried_;
      (void)bridge::broker::handle_link_up(
          *to.broker, bridge::link::LinkUp{bridge::link::LinkUp::Frame{from.serial, std::move(send->kind),
                                                                       std::move(send->body), over_internet_,
                                                                       marked_}});
    }
  }

  asio::any_io_executor executor_;
  Side a_;
  Side b_;
  std::atomic<bool> connected_{true};
  std::atomic<bool> marked_{false};
  std::atomic<bool> over_internet_{false};
  std::atomic<bool> lose_from_a_{false};
  std::atomic<bool> lose_from_b_{false};
  std::atomic<std::uint64_t> carried_{0};
  std::atomic<std::uint64_t> lost_{0};
  bridge::async::TaskSet pumps_;
};

}  // namespace testing_support
