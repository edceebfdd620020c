#include "bridge/async/task_set.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

#include "bridge/async/wait.h"

namespace bridge::async {

namespace detail {

struct TrackedTask {
  explicit TrackedTask(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}

  bool is_finished() {
    std::lock_guard lock(mutex);
    return finished;
  }

  // Guards strand, finished and waiters.
  std::mutex mutex;
  // Runs the task's steps one at a time; the abort is emitted there too.
  // Dropped when the task finishes, so that a set of finished tasks holds
  // nothing of the io_context.
  std::optional<asio::strand<asio::any_io_executor>> strand;
  bool finished = false;
  Waiters waiters;
  // Bound to the task's completion; emitted only on the strand.
  asio::cancellation_signal abort;
};

}  // namespace detail

TaskSet::TaskSet(TaskSet&& other) noexcept {
  std::lock_guard lock(other.mutex_);
  tasks_ = std::move(other.tasks_);
}

void TaskSet::spawn(const asio::any_io_executor& executor, asio::awaitable<void> task) {
  auto strand = asio::make_strand(executor);
  auto tracked = std::make_shared<detail::TrackedTask>(strand);
  std::lock_guard lock(mutex_);
  std::erase_if(tasks_, [](const auto& t) { return t->is_finished(); });
  tasks_.push_back(tracked);
  // The completion runs on the strand (the handler has no executor of its own),
  // possibly while the task's coroutine machinery is still unwinding; the
  // task's record, whose signal that machinery is bound to, is therefore
  // released in a later step of the strand.
  asio::co_spawn(strand, std::move(task),
                 asio::bind_cancellation_slot(tracked->abort.slot(), [tracked](std::exception_ptr) mutable {
                   std::optional<asio::strand<asio::any_io_executor>> own;
                   {
                     std::lock_guard task_lock(tracked->mutex);
                     tracked->finished = true;
                     tracked->waiters.wake_all();
                     own.swap(tracked->strand);
                   }
                   asio::post(*own, [keep = std::move(tracked)] {});
                 }));
}

TaskSet TaskSet::take() {
  TaskSet taken;
  std::lock_guard lock(mutex_);
  taken.tasks_ = std::exchange(tasks_, {});
  return taken;
}

void TaskSet::abort_all() {
  for (auto& tracked : copy()) {
    std::unique_lock lock(tracked->mutex);
    if (tracked->finished) continue;
    auto strand = *tracked->strand;
    lock.unlock();
    asio::post(strand, [tracked] {
      if (!tracked->is_finished()) tracked->abort.emit(asio::cancellation_type::terminal);
    });
  }
}

asio::awaitable<void> TaskSet::join() {
  for (auto& tracked : copy()) {
    co_await detail::wait_until(tracked->mutex, tracked->waiters, [&] { return tracked->finished; });
  }
}

std::size_t TaskSet::size() const {
  std::lock_guard lock(mutex_);
  return tasks_.size();
}

std::vector<std::shared_ptr<detail::TrackedTask>> TaskSet::copy() const {
  std::lock_guard lock(mutex_);
  return tasks_;
}

}  // namespace bridge::async
