/*
 * Converts between milliseconds since 1970 and FileTime, and runs the probes. run_probes first
 * fills one TimedOut report per probe, then starts one thread per probe through the given starter,
 * then waits on a shared Collector until every thread has finished or the deadline passes. Threads
 * put their reports into the collector under its mutex. Once the run closes the collector, late
 * reports are dropped, and the reports collected in time replace the defaults by index.
 */
#include "bridge/usage/tracker.h"

#include <condition_variable>
#include <limits>
#include <mutex>
#include <utility>

#include "platform/thread.h"

namespace tracker {

FileTime filetime_from_ms(std::uint64_t ms) {
  // This is the largest ms whose FileTime still fits; any larger value saturates at the maximum
  // instead of wrapping.
  constexpr std::uint64_t kMax = (std::numeric_limits<FileTime>::max() - kUnixEpoch) / 10'000;
  return ms > kMax ? std::numeric_limits<FileTime>::max() : kUnixEpoch + ms * 10'000;
}

std::optional<std::uint64_t> filetime_to_ms(FileTime t) {
  if (t < kUnixEpoch) return std::nullopt;
  const FileTime since = t - kUnixEpoch;
  // The result truncates to whole ms: since = 12'345'678 gives 1 * 1'000 + 2'345'678 / 10'000 =
  // 1'234.
  return since / 10'000'000 * 1'000 + since % 10'000'000 / 10'000;
}

ThreadStarter system_threads() {
  return [](std::string_view name, std::function<void()> body) { return platform::start_thread(name, std::move(body)); };
}

namespace {

// Where the probe threads put their reports. Shared with threads that may
// outlive the run; a report that comes after the run ended is dropped.
struct Collector {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::optional<ProbeReport>> reports;
  std::size_t running = 0;  // probe threads that have not finished
  bool open = true;         // the run still takes reports
};

}  // namespace

std::vector<ProbeReport> run_probes(const TrackerConfig& config, const platform::Clock& clock,
                                    const ThreadStarter& start) {
  const FileTime start_time = filetime_from_ms(clock.now_ms());
  std::vector<ProbeReport> reports;
  reports.reserve(config.probes.size());
  for (const auto& probe : config.probes) reports.push_back({probe->kind(), WhyMissing::TimedOut, {}, {}});
  if (config.probes.empty()) return reports;

  // The collector is held by shared pointer, so a thread that outlives this call still writes into
  // live memory.
  auto collector = std::make_shared<Collector>();
  collector->reports.resize(config.probes.size());
  for (std::size_t i = 0; i < config.probes.size(); ++i) {
    {
      std::lock_guard lock(collector->mutex);
      // The count is raised before the thread exists, so the wait below cannot see zero while a
      // started thread is still running.
      ++collector->running;
    }
    auto started = start("mirelot-tracker", [collector, probe = config.probes[i], i, start_time] {
      std::optional<ProbeReport> report;
      try {
        report = probe->collect(start_time);
      } catch (...) {
        // A probe that fails keeps its `timed_out` report.
      }
      std::lock_guard lock(collector->mutex);
      // open is read under the lock, so a report either lands before the run copies the slots or
      // is dropped.
      if (collector->open && report) collector->reports[i] = std::move(report);
      --collector->running;
      collector->changed.notify_all();
    });
    if (!started) {
      // No thread will lower the count for this probe, so it is undone here; its empty slot keeps
      // ReaderFailed.
      reports[i].status = WhyMissing::ReaderFailed;
      std::lock_guard lock(collector->mutex);
      --collector->running;
    }
  }

  const auto deadline = std::chrono::steady_clock::now() + config.deadline;
  std::unique_lock lock(collector->mutex);
  // The wait ends at zero running threads or at the deadline, whichever comes first; the lock is
  // then kept while closing and copying, so no thread writes a slot mid-copy.
  collector->changed.wait_until(lock, deadline, [&] { return collector->running == 0; });
  collector->open = false;
  for (std::size_t i = 0; i < reports.size(); ++i) {
    if (collector->reports[i]) reports[i] = std::move(*collector->reports[i]);
  }
  return reports;
}

}  // namespace tracker
