// The folder store's two costs that grow with use: writing one message file
// (one atomic replace: temporary file, flush, rename, folder flush) and
// loading a message folder at a broker's start, which must stay linear in
// the number of files. Beside them, what a local send writes, the receiver's
// entry and state.json: one file after the other, and the two together with
// their flushes overlapping. Compare those two with interleaved repetitions:
//
//   store_bench --benchmark_filter=EntryAndState --benchmark_repetitions=9
//               --benchmark_enable_random_interleaving=true

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "bench/posix/scratch_folder.h"
#include "bridge/util/ids.h"
#include "bridge/store/store.h"
#include "platform/fs.h"

namespace {

using namespace bridge;

// The n-th message id: 32 lowercase hex digits.
std::string id_of(std::uint64_t n) {
  char text[33];
  std::snprintf(text, sizeof text, "%016llx%016llx", 0xabcdull, static_cast<unsigned long long>(n));
  return text;
}

records::InboxEntry entry(std::uint64_t n) {
  records::InboxEntry e;
  e.id = id_of(n);
  e.seq = n + 1;
  e.session = "reviewer";
  e.from_session = "builder";
  e.from_tool = records::Tool::Codex;
  e.from_computer = "desk";
  e.from_serial = *identity::parse_serial("0123456789ABCDEFGHJK");
  e.here = true;
  e.sent_at_ms = e.received_at_ms = e.changed_at_ms = 1'760'000'000'000 + n;
  e.state = records::MessageState::Ready;
  e.body = std::string(400, 'm');  // a short message of a few sentences
  return e;
}

void BM_WriteMessage(benchmark::State& state) {
  bench::ScratchFolder folder("store");
  auto store = store::open(folder.path()).value();
  std::uint64_t n = 0;
  for (auto _ : state) {
    if (!store::write_inbox_entry(store, entry(n++))) state.SkipWithError("write failed");
  }
  state.SetItemsProcessed(state.iterations());
}
// Flushing waits for the disk, so the rate is over wall-clock time.
BENCHMARK(BM_WriteMessage)->Unit(benchmark::kMicrosecond)->UseRealTime();

// state.json of a broker with a few sessions and loop-guard tracks.
records::Saved saved_state() {
  records::Saved saved;
  for (const char* name : {"builder", "reviewer", "tester", "writer"}) {
    saved.sessions.push_back(records::Session{name, records::Tool::Codex, true, 0, std::nullopt});
    saved.guard[name] = records::Track{3, records::Direction::Sent, 1'760'000'000'000, false};
  }
  return saved;
}

void BM_EntryAndStateOneByOne(benchmark::State& state) {
  bench::ScratchFolder folder("store");
  auto store = store::open(folder.path()).value();
  const records::Saved saved = saved_state();
  std::uint64_t n = 0;
  for (auto _ : state) {
    if (!store::write_inbox_entry(store, entry(n++)) || !store::save_state(store, saved)) {
      state.SkipWithError("write failed");
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EntryAndStateOneByOne)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_EntryAndStateTogether(benchmark::State& state) {
  bench::ScratchFolder folder("store");
  auto store = store::open(folder.path()).value();
  const records::Saved saved = saved_state();
  std::uint64_t n = 0;
  for (auto _ : state) {
    auto written = store::write_inbox_entry_and_state(store, entry(n++), saved);
    if (!written.entry || !written.state) state.SkipWithError("write failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EntryAndStateTogether)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_LoadInbox(benchmark::State& state) {
  bench::ScratchFolder folder("store");
  auto store = store::open(folder.path()).value();
  const auto files = static_cast<std::uint64_t>(state.range(0));
  for (std::uint64_t n = 0; n < files; ++n) {
    std::string text;
    records::encode_inbox_entry(entry(n), text);
    // Plain writes: filling the folder is not what is measured.
    if (!platform::fs::write_file(store.dir / "inbox" / (id_of(n) + ".json"), text)) {
      state.SkipWithError("setup failed");
      return;
    }
  }
  for (auto _ : state) {
    auto loaded = store::load_inbox(store);
    if (loaded.records.size() != files || loaded.damaged != 0) state.SkipWithError("load lost files");
    benchmark::DoNotOptimize(loaded);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_LoadInbox)
    ->Arg(1000)
    ->Arg(2500)
    ->Arg(5000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
