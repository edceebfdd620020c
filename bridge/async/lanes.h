#pragma once
// A runtime of several threads, each running an io_context of its own (a
// lane). Work put on a lane stays on that lane's thread: a connection served
// there runs one step at a time without a strand, its socket's completions
// are queued on the thread that made them instead of waking another, and
// connections spread over the lanes use several cores at once.
//
// One io_context run by several threads shares one queue: every completion
// that is ready at once is handed to whichever thread is idle, which costs a
// wake-up and a cache miss per step, and a strand per task adds its own
// hand-offs. A lane has neither.

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace bridge::async {

class Lanes {
 public:
  /// Starts `count` lanes (at least one), each run by a thread of its own
  /// until `stop`.
  explicit Lanes(std::size_t count);
  Lanes(const Lanes&) = delete;
  Lanes& operator=(const Lanes&) = delete;
  /// Stops every lane and waits for its thread, then drops what was still
  /// queued on any lane before the first lane's context goes: a task dropped
  /// on one lane may own objects of another.
  ~Lanes();

  std::size_t size() const { return lanes_.size(); }

  /// The executor of lane `index` (taken modulo the number of lanes).
  asio::any_io_executor executor(std::size_t index = 0) const;

  /// The lanes in turn, one per call; safe from any thread.
  asio::any_io_executor next();

  /// Stops every lane, dropping what is still queued, and waits for their
  /// threads; later calls do nothing. Must not be called from a lane.
  void stop();

 private:
  // An io_context whose handlers can be destroyed before it goes.
  struct Context : asio::io_context {
    Context() : asio::io_context(1) {}
    using asio::io_context::shutdown;
  };
  struct Lane {
    Lane() : work(asio::make_work_guard(io)) {}
    Context io;
    asio::executor_work_guard<asio::io_context::executor_type> work;
  };

  std::vector<std::unique_ptr<Lane>> lanes_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> turn_{0};
};

}  // namespace bridge::async
