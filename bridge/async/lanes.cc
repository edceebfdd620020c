/*
 * Each lane's io_context is kept running by a work guard and served by one thread; stop drops the
 * guards, stops the contexts and joins the threads.
 */
#include "bridge/async/lanes.h"

#include <algorithm>

namespace bridge::async {

Lanes::Lanes(std::size_t count) {
  count = std::max<std::size_t>(count, 1);
  // Each Lane sits behind a unique_ptr, so the context pointer a thread captures stays put.
  for (std::size_t i = 0; i < count; ++i) lanes_.push_back(std::make_unique<Lane>());
  try {
    for (auto& lane : lanes_) threads_.emplace_back([io = &lane->io] { io->run(); });
  } catch (...) {
    // A thread could not be started: the lanes already running end first.
    stop();
    throw;
  }
}

Lanes::~Lanes() {
  stop();
  for (auto& lane : lanes_) lane->io.shutdown();
}

asio::any_io_executor Lanes::executor(std::size_t index) const {
  return lanes_[index % lanes_.size()]->io.get_executor();
}

// Relaxed order suffices, as only the spread matters: with 3 lanes, turns 0, 1, 2, 3 give lanes 0,
// 1, 2, 0.
asio::any_io_executor Lanes::next() { return executor(turn_.fetch_add(1, std::memory_order_relaxed)); }

void Lanes::stop() {
  for (auto& lane : lanes_) {
    lane->work.reset();
    lane->io.stop();
  }
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

}  // namespace bridge::async
