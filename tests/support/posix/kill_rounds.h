#pragma once
// Rounds of SIGKILL against the test broker on one person folder: each round
// starts the broker, lets a writer session send and a reader session read
// over real sockets, and kills the broker at a random moment, also in the
// middle of its file writes. After the last round the broker starts once
// more, the reader takes what is left, and the folder is examined.
//
// What must hold: every message whose `sent` reply arrived is stored, once;
// every stored message reaches the reader at least once; the reader sees a
// message again only when it was in the last delivery read before a kill
// (the batch in flight, whose files still said ready); bodies arrive as sent
// and no file is set aside as damaged; every start succeeds.
//
// The broker runs walled, as under the service: a standalone broker asks the
// person again for ready messages after every start, which no one answers
// here. The reader's automatic delivery is on in the state the folder starts
// with.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bridge/protocol/client.h"
#include "bridge/store/store.h"
#include "support/line_client.h"
#include "support/mcp_process.h"

namespace testing_support {

struct KillFigures {
  std::uint64_t rounds = 0;
  /// Starts that failed, or whose sessions could not register.
  std::uint64_t failed_starts = 0;
  /// `sent` replies that arrived.
  std::uint64_t sent = 0;
  /// Sends a kill cut off before their reply.
  std::uint64_t unanswered = 0;
  /// Messages the reader received, repeats included.
  std::uint64_t received = 0;
  /// Repeats of the batch in flight at a kill.
  std::uint64_t repeated_in_flight = 0;
  /// Repeats of anything else.
  std::uint64_t repeated_otherwise = 0;
  /// Messages with a `sent` reply that are not stored.
  std::uint64_t lost = 0;
  /// Texts stored under more than one id.
  std::uint64_t stored_twice = 0;
  /// Stored messages the reader never received.
  std::uint64_t never_received = 0;
  /// Bodies that arrived changed, plus files set aside as damaged.
  std::uint64_t damaged = 0;
};

class KillRounds {
 public:
  /// `kill_within`: each round's kill comes at a random moment up to this
  /// long after the sessions are ready.
  KillRounds(std::filesystem::path folder, std::uint32_t seed,
             std::chrono::microseconds kill_within = std::chrono::milliseconds(30))
      : folder_(std::move(folder)), random_(seed), kill_within_(kill_within) {}

  KillFigures run(std::uint32_t rounds) {
    seed_sessions();
    for (std::uint32_t round = 0; round < rounds; ++round) kill_round();
    final_read();
    examine();
    return figures_;
  }

 private:
  using Reply = bridge::protocol::Reply;
  using Request = bridge::protocol::Request;

  struct Broker {
    std::unique_ptr<mcp_testing::ChildProcess> process;
    std::string token;
  };

  // The reader's automatic delivery on from the start, so its messages are
  // ready without the person. Both sessions are last seen now: an offline
  // session long unseen with nothing in its inbox is forgotten at the
  // broker's first tick, and registering again would bring the reader back
  // with automatic delivery off.
  void seed_sessions() {
    auto store = bridge::store::open_private(folder_);
    if (!store) return;
    const auto now_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                       std::chrono::system_clock::now().time_since_epoch())
                                                       .count());
    bridge::records::Saved saved;
    bridge::records::Session reader;
    reader.name = "reader";
    reader.auto_delivery = true;
    reader.last_seen_ms = now_ms;
    bridge::records::Session writer;
    writer.name = "writer";
    writer.last_seen_ms = now_ms;
    saved.sessions.push_back(reader);
    saved.sessions.push_back(writer);
    (void)bridge::store::save_state(*store, saved);
  }

  // Starts the broker and waits for access files naming a new socket.
  std::optional<Broker> start() {
    Broker broker;
    broker.process = std::make_unique<mcp_testing::ChildProcess>(
        mcp_testing::kTestBrokerProgram, std::vector<std::string>{folder_.string(), "--walled"},
        std::vector<std::string>{});
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      auto access = bridge::client::read_access_file(folder_, false);
      if (access && access->endpoint != endpoint_) {
        endpoint_ = access->endpoint;
        broker.token = access->token;
        return broker;
      }
      if (broker.process->wait(std::chrono::milliseconds(1)).ended) return std::nullopt;
    }
    return std::nullopt;
  }

  std::optional<LineClient> session(const Broker& broker, const std::string& name) {
    auto client = LineClient::connect(endpoint_);
    if (!client || !as<Reply::Welcome>(client->hello(broker.token))) return std::nullopt;
    auto registered = as<Reply::Registered>(
        client->request(Request{Request::Register{name, bridge::records::Tool::Claude}}));
    if (!registered || registered->name != name) return std::nullopt;
    return client;
  }

  void kill_round() {
    ++figures_.rounds;
    auto broker = start();
    if (!broker) {
      ++figures_.failed_starts;
      return;
    }
    auto writer = session(*broker, "writer");
    auto reader = session(*broker, "reader");
    if (!writer || !reader) {
      ++figures_.failed_starts;
      return;
    }
    const auto delay = std::uniform_int_distribution<std::int64_t>(0, kill_within_.count())(random_);
    std::thread killer([&] {
      std::this_thread::sleep_for(std::chrono::microseconds(delay));
      broker->process->kill();
    });
    std::vector<std::string> last_batch;
    for (bool alive = true; alive;) {
      const int sends = std::uniform_int_distribution<int>(0, 3)(random_);
      for (int i = 0; i < sends && alive; ++i) alive = send(*writer);
      if (alive) alive = read(*reader, last_batch);
    }
    killer.join();
    broker->process->wait();
    // Only the last delivery read may still say ready on disk.
    may_repeat_.insert(last_batch.begin(), last_batch.end());
  }

  bool send(LineClient& writer) {
    const std::string text = "message " + std::to_string(next_text_++);
    auto reply = writer.request(Request{Request::Send{"reader", std::nullopt, text}});
    auto sent = as<Reply::Sent>(reply);
    if (!sent) {
      ++figures_.unanswered;
      return false;
    }
    ++figures_.sent;
    acknowledged_.emplace(sent->id, text);
    return true;
  }

  // One read_inbox; false when the broker is gone. `batch` becomes the ids
  // of the delivery when it carried any.
  bool read(LineClient& reader, std::vector<std::string>& batch) {
    auto delivery = as<Reply::Delivery>(reader.request(Request{Request::ReadInbox{}}));
    if (!delivery) return false;
    if (delivery->messages.empty()) return true;
    batch.clear();
    for (const auto& m : delivery->messages) {
      batch.push_back(m.id);
      ++figures_.received;
      if (!seen_.insert(m.id).second) {
        if (may_repeat_.erase(m.id) != 0) {
          ++figures_.repeated_in_flight;
        } else {
          ++figures_.repeated_otherwise;
        }
      }
      // The body is the framed text's sixth line.
      auto known = acknowledged_.find(m.id);
      if (known != acknowledged_.end() && m.framed.find("\n" + known->second + "\n") == std::string::npos) {
        ++figures_.damaged;
      }
    }
    return true;
  }

  void final_read() {
    auto broker = start();
    if (!broker) {
      ++figures_.failed_starts;
      return;
    }
    auto reader = session(*broker, "reader");
    if (!reader) {
      ++figures_.failed_starts;
      return;
    }
    std::vector<std::string> batch;
    for (std::size_t before = SIZE_MAX; before != figures_.received;) {
      before = figures_.received;
      if (!read(*reader, batch)) break;
    }
    reader->close();
    broker->process->terminate();
    if (broker->process->wait() != 0) ++figures_.failed_starts;
  }

  void examine() {
    auto store = bridge::store::open_private(folder_);
    if (!store) return;
    auto inbox = bridge::store::load_inbox(*store);
    figures_.damaged += inbox.damaged;
    std::map<std::string, std::uint64_t> ids_per_text;
    std::set<std::string> stored;
    for (const auto& e : inbox.records) {
      stored.insert(e.id);
      if (!e.body.empty()) ++ids_per_text[e.body];
      if (!seen_.contains(e.id)) ++figures_.never_received;
    }
    for (const auto& [text, count] : ids_per_text) {
      if (count > 1) ++figures_.stored_twice;
    }
    for (const auto& [id, text] : acknowledged_) {
      if (!stored.contains(id)) ++figures_.lost;
    }
  }

  std::filesystem::path folder_;
  std::mt19937 random_;
  std::chrono::microseconds kill_within_;
  std::string endpoint_;
  std::uint64_t next_text_ = 0;
  std::map<std::string, std::string> acknowledged_;  // id -> text
  std::set<std::string> seen_;
  std::set<std::string> may_repeat_;
  KillFigures figures_;
};

}  // namespace testing_support
