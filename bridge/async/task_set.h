#pragma once
// A set of tracked tasks that can all be aborted and awaited.
//
// Each task runs on a strand of its own, so that everything it does, the
// waits it races with `||` included, runs one step at a time, and so that an
// abort can reach it safely: Asio's cancellation slots are not thread-safe,
// and the abort is delivered on the task's strand. An aborted task ends with
// an exception (operation_aborted) at its current or next wait; a task must
// let that exception end it. Whatever a task ends with, its result is
// dropped. The set's own lock is short and never held across a wait. A set
// that still holds running tasks must go before its io_context does.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace bridge::async {

namespace detail {
struct TrackedTask;
}

class TaskSet {
 public:
  TaskSet() = default;
  TaskSet(TaskSet&& other) noexcept;
  TaskSet& operator=(TaskSet&&) = delete;
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  /// Drops the tasks that have finished, then starts `task` on a new strand
  /// of `executor` and keeps it.
  void spawn(const asio::any_io_executor& executor, asio::awaitable<void> task);

  /// Moves every task out into a new set, leaving this one empty.
  TaskSet take();

  /// Asks every task of the set to end. Returns at once; `join` waits.
  void abort_all();

  /// Completes when every task that was in the set when it was called has
  /// finished.
  asio::awaitable<void> join();

  /// The tasks kept: the running ones and those finished since the last spawn.
  std::size_t size() const;

 private:
  std::vector<std::shared_ptr<detail::TrackedTask>> copy() const;

  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<detail::TrackedTask>> tasks_;
};

}  // namespace bridge::async
