// What a local message costs against the floor set by the disk: one bare
// durable write (the store's atomic replace of a 1 KiB file) beside one local
// send and its delivery between two sessions with automatic delivery on.
// A round trip writes the inbox file (stored ready), state.json (the loop
// guard's note) and the inbox file again (delivered), so it costs about three
// durable writes; anything far beyond that is overhead of the broker itself.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <variant>

#include "bench/posix/scratch_folder.h"
#include "bridge/broker/inbox.h"
#include "bridge/broker/send.h"
#include "bridge/link/link_port.h"
#include "bridge/store/store.h"

namespace {

using namespace bridge;

constexpr std::size_t kMessageBytes = 1024;

void BM_DurableWrite1KiB(benchmark::State& st) {
  bench::ScratchFolder folder("broker");
  std::filesystem::create_directories(folder.path());
  const std::filesystem::path target = folder.path() / "message.json";
  const std::string bytes(kMessageBytes, 'm');
  for (auto _ : st) {
    if (!store::write_atomic(target, bytes)) st.SkipWithError("write failed");
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_DurableWrite1KiB)->UseRealTime();

void BM_LocalSendAndRead1KiB(benchmark::State& st) {
  bench::ScratchFolder folder("broker");
  auto settings = broker::default_settings(folder.path(), "bench");
  auto store = store::open(settings.root);
  if (!store) {
    st.SkipWithError("no store");
    return;
  }
  auto link = std::make_shared<link::LinkHandle>(*identity::parse_serial("0123456789ABCDEFGHJK"));
  settings.link = *link;
  async::BroadcastSender<broker::BridgeEvent> events(broker::kEventCapacity);
  auto watcher = events.subscribe();  // events are made and kept, as with a watching control app
  auto state = broker::open(*store, settings, link, events, 0);
  if (!state) {
    st.SkipWithError("open failed");
    return;
  }
  broker::Broker b(settings, std::move(*state), broker::Tokens{}, "", broker::Environment{});
  {
    auto s = b.state.lock();
    s->sessions["builder"] = records::Session{"builder", records::Tool::Codex, true, 0, 1};
    s->sessions["reviewer"] = records::Session{"reviewer", records::Tool::Claude, true, 0, 2};
  }
  const std::string text(kMessageBytes, 'm');
  for (auto _ : st) {
    auto sent = broker::handle_send(b, "builder", "reviewer", std::nullopt, text);
    auto reply = broker::handle_read_inbox(b, "reviewer");
    const auto* delivery = std::get_if<protocol::Reply::Delivery>(&reply.value);
    if (!sent || !delivery || delivery->messages.size() != 1) st.SkipWithError("not delivered");
    while (watcher.try_receive()) {
    }
    (void)b.wake.try_take();
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_LocalSendAndRead1KiB)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
