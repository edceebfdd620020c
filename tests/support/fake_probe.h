#pragma once
// Stand-in probes for the tests of the probe runner and the usage monitor:
// one that reports after a pause (or once the test opens its gate), one that
// hangs until the test lets it go, one that throws.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "bridge/usage/tracker.h"

namespace tracker::testing {

/// A gate the hanging probes wait at; the test opens it before it ends, so
/// that hanging threads finish. Shared with the probes, which may still be
/// leaving it after the test ended.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

class FakeProbe final : public Probe {
 public:
  enum class Behaviour { Reports, Hangs, Throws };

  FakeProbe(ProbeReport report, std::chrono::milliseconds pause = {}, Behaviour behaviour = Behaviour::Reports,
            std::shared_ptr<Gate> gate = nullptr)
      : report_(std::move(report)), pause_(pause), behaviour_(behaviour), gate_(std::move(gate)) {}

  Tool kind() const override { return report_.tool; }

  ProbeReport collect(FileTime start) override {
    {
      std::lock_guard lock(mutex_);
      start_ = start;
    }
    std::this_thread::sleep_for(pause_);
    if (gate_) gate_->wait();
    if (behaviour_ == Behaviour::Throws) throw std::runtime_error("probe failed");
    return report_;
  }

  FileTime start() {
    std::lock_guard lock(mutex_);
    return start_;
  }

 private:
  const ProbeReport report_;
  const std::chrono::milliseconds pause_;
  const Behaviour behaviour_;
  const std::shared_ptr<Gate> gate_;
  std::mutex mutex_;
  FileTime start_ = 0;
};

}  // namespace tracker::testing
