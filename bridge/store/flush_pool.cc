#include "bridge/store/flush_pool.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>

#include "platform/thread.h"

namespace bridge::store {

namespace {

constexpr std::size_t kMostThreads = 4;

class FlushPool {
 public:
  /// The program's pool. Never destroyed: its threads wait on it until the
  /// program ends.
  static FlushPool& shared() {
    static FlushPool* pool = new FlushPool;
    return *pool;
  }

  /// Queues `job` for a pool thread, starting one when every thread is busy
  /// and fewer than `kMostThreads` run. False, with `job` left to the
  /// caller, when there is no thread at all.
  bool hand_over(std::function<void()>& job) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(job));
    if (queue_.size() > idle_ && threads_ < kMostThreads) {
      if (platform::start_thread("mirelot-flush", [this] { serve(); })) ++threads_;
    }
    if (threads_ == 0) {
      job = std::move(queue_.back());
      queue_.pop_back();
      return false;
    }
    ready_.notify_one();
    return true;
  }

 private:
  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      ready_.wait(lock, [this] { return !queue_.empty(); });
      --idle_;
      std::function<void()> job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;  // threads waiting for a job
};

}  // namespace

void run_together(std::span<const std::function<void()>> jobs) {
  if (jobs.empty()) return;
  if (jobs.size() == 1) {
    jobs.front()();
    return;
  }

  // What the handed-over jobs report back. The last one to finish wakes the
  // caller while it still holds the lock, so the caller cannot return (and
  // this frame go) before that job has let go of it.
  std::mutex mutex;
  std::condition_variable finished;
  std::size_t left = jobs.size() - 1;
  auto done = [&] {
    std::lock_guard lock(mutex);
    if (--left == 0) finished.notify_one();
  };

  FlushPool& pool = FlushPool::shared();
  std::deque<std::size_t> here;  // jobs that found no thread
  for (std::size_t i = 1; i < jobs.size(); ++i) {
    std::function<void()> job = [&, i] {
      jobs[i]();
      done();
    };
    if (!pool.hand_over(job)) here.push_back(i);
  }
  jobs.front()();
  for (std::size_t i : here) {
    jobs[i]();
    done();
  }
  std::unique_lock lock(mutex);
  finished.wait(lock, [&] { return left == 0; });
}

}  // namespace bridge::store
