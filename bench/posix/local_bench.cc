// A standalone broker served on its own socket, measured as its clients see
// it: the bare durable write of a 1 KiB file (the floor under every
// message, which is written to disk before `send` is answered), a loop of
// `send` by one session and `read_inbox` by another with automatic delivery
// on, as messages per second and as a share of the bare write's rate, and
// the rate of `ping` replies from 1, 8 and 64 connections at once.

#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge/broker/broker.h"
#include "bridge/util/ids.h"
#include "bridge/local/local.h"
#include "bridge/store/store.h"
#include "served_broker.h"
#include "support/line_client.h"
#include "support/temp_dir.h"

namespace {

using namespace bridge;
using protocol::Reply;
using protocol::Request;
using testing_support::as;
using testing_support::LineClient;
using testing_support::TempDir;

// A standalone broker in a temporary folder on a runtime of four threads,
// as long as the object lives.
class Served {
 public:
  Served() : served_(dir_ / "person", 4) {}

  broker::Broker& broker() { return served_.broker(); }
  LineClient client(bool control) { return served_.client(control); }
  LineClient session(const std::string& name) { return served_.session(name); }

 private:
  TempDir dir_;
  bench::ServedBroker served_;
};

void BM_DurableWrite1KiB(benchmark::State& state) {
  TempDir dir;
  const std::string bytes(1024, 'm');
  const auto target = dir / "message.json";
  for (auto _ : state) {
    if (!store::write_atomic(target, bytes)) state.SkipWithError("write failed");
  }
  state.SetItemsProcessed(state.iterations());
}

// Its rate is set against the bare write's by the reporter below; the bare
// write runs first.
void BM_SendAndReadInbox1KiB(benchmark::State& state) {
  Served served;
  LineClient sender = served.session("sender");
  LineClient receiver = served.session("receiver");
  const Request send{Request::Send{"receiver", std::nullopt, std::string(1024, 'm')}};
  const Request read{Request::ReadInbox{}};
  for (auto _ : state) {
    if (!as<Reply::Sent>(sender.request(send))) {
      state.SkipWithError("send failed");
      break;
    }
    auto delivery = as<Reply::Delivery>(receiver.request(read));
    if (!delivery || delivery->messages.size() != 1) {
      state.SkipWithError("read_inbox failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// One broker for every thread count of the ping benchmark.
Served* ping_broker() {
  static Served* served = new Served();  // lives until the program ends
  return served;
}

void BM_Ping(benchmark::State& state) {
  LineClient c = ping_broker()->client(true);
  const Request ping{Request::Ping{}};
  for (auto _ : state) {
    if (!as<Reply::Pong>(c.request(ping))) {
      state.SkipWithError("no pong");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_DurableWrite1KiB)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_SendAndReadInbox1KiB)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Ping)->UseRealTime()->MinTime(2.0)->Threads(1)->Threads(8)->Threads(64);

// Reports as usual, and adds the loop's rate as a share of the bare write's.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    std::vector<Run> shown = runs;
    for (auto& run : shown) {
      auto items = run.counters.find("items_per_second");
      if (items == run.counters.end()) continue;
      const double rate = items->second.value;
      if (run.benchmark_name().rfind("BM_DurableWrite1KiB", 0) == 0) durable_rate_ = rate;
      if (run.benchmark_name().rfind("BM_SendAndReadInbox1KiB", 0) == 0 && durable_rate_ > 0) {
        run.counters["ratio_to_durable_write"] = benchmark::Counter(rate / durable_rate_);
      }
    }
    ConsoleReporter::ReportRuns(shown);
  }

 private:
  double durable_rate_ = 0;
};

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
