#pragma once
// A standalone broker on its own socket, served by a runtime of several
// lanes (one thread each, connections spread over them) for as long as the
// object lives; benchmarks drive it through the tests' line client.

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "bridge/async/lanes.h"
#include "bridge/broker/broker.h"
#include "bridge/local/local.h"
#include "support/line_client.h"

namespace bench {

class ServedBroker {
 public:
  ServedBroker(std::filesystem::path root, int threads) : lanes_(static_cast<std::size_t>(threads)) {
    auto settings = bridge::broker::default_settings(std::move(root), "Bench");
    settings.walled = false;
    bridge::local::ServeOptions options;
    options.connection_executor = [this] { return lanes_.next(); };
    auto started = bridge::local::Standalone::start(lanes_.executor(), std::move(settings),
                                                    bridge::broker::Environment{}, std::move(options));
    if (!started) throw std::runtime_error(started.error().text());
    standalone_ = std::move(*started);
  }
  ServedBroker(const ServedBroker&) = delete;
  ServedBroker& operator=(const ServedBroker&) = delete;
  ~ServedBroker() {
    asio::co_spawn(lanes_.executor(), standalone_->stop(), asio::use_future).get();
    standalone_.reset();
    lanes_.stop();
  }

  bridge::broker::Broker& broker() { return *standalone_->broker(); }
  const std::filesystem::path& socket_path() const { return standalone_->socket_path(); }

  /// A client past its hello, as a session or as the control app.
  testing_support::LineClient client(bool control) {
    auto c = testing_support::LineClient::connect(standalone_->socket_path());
    if (!c) throw std::runtime_error("cannot connect");
    using bridge::protocol::Reply;
    if (!testing_support::as<Reply::Welcome>(c->hello(control ? broker().control_token : broker().session_token))) {
      throw std::runtime_error("no welcome");
    }
    return std::move(*c);
  }

  /// A session registered as `name`, with automatic delivery on so that its
  /// messages are ready at once.
  testing_support::LineClient session(const std::string& name) {
    testing_support::LineClient c = client(false);
    using bridge::protocol::Reply;
    using bridge::protocol::Request;
    if (!testing_support::as<Reply::Registered>(
            c.request(Request{Request::Register{name, bridge::records::Tool::Claude}}))) {
      throw std::runtime_error("not registered");
    }
    broker().state.lock()->sessions.at(name).auto_delivery = true;
    return c;
  }

 private:
  bridge::async::Lanes lanes_;
  std::unique_ptr<bridge::local::Standalone> standalone_;
};

}  // namespace bench
