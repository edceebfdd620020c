/*
 * Checks that a TaskSet of spawned coroutines can be aborted so that joining it completes. Every
 * task must be unwound, whether it is parked on a notify, a timer, a race of the two, or a queue
 * receive, or has not yet taken its first step. Each waiting coroutine bumps a started counter and
 * holds an Unwound guard whose destructor bumps a second counter, so equal counts after the join
 * mean every started frame was destroyed. A third test shows that finished tasks are pruned only
 * by the next spawn, and that a task that throws still lets the join report success.
 */
#include "bridge/async/task_set.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "bridge/async/notify.h"
#include "bridge/async/queue.h"
#include "support/async_runtime.h"

namespace bridge::async {
namespace {

using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using testing::eventually;
using testing::Runtime;
using testing::sleep_for;

// Counts the tasks whose frames were unwound.
struct Unwound {
  // Held by reference, so the counter outlives every coroutine frame whose guard increments it on
  // destruction.
  std::atomic<int>& count;
  ~Unwound() { ++count; }
};

// Tasks that would wait forever, each on something else.
asio::awaitable<void> wait_notify(Notify& never, std::atomic<int>& started, std::atomic<int>& unwound) {
  Unwound u{unwound};
  ++started;
  co_await never.wait();
}

asio::awaitable<void> wait_timer(std::atomic<int>& started, std::atomic<int>& unwound) {
  Unwound u{unwound};
  ++started;
  co_await sleep_for(1h);
}

asio::awaitable<void> wait_race(Notify& never, std::atomic<int>& started, std::atomic<int>& unwound) {
  Unwound u{unwound};
  ++started;
  // The task parks on an awaitable-operators race between the notify and an hour-long timer, so
  // abort has to end a composed wait rather than a single one.
  co_await (never.wait_ready() || sleep_for(1h));
}

asio::awaitable<void> wait_queue(QueueReceiver<int>& receiver, std::atomic<int>& started, std::atomic<int>& unwound) {
  Unwound u{unwound};
  ++started;
  co_await receiver.receive();
}

asio::awaitable<void> finish_at_once(std::atomic<int>& done) {
  ++done;
  co_return;
}

// The co_return after the throw makes this a coroutine, so the exception is raised inside the task
// when it runs, not when the awaitable is created for spawn.
asio::awaitable<void> throw_at_once() { throw std::runtime_error("task failed"); co_return; }

TEST(TaskSet, AbortEndsEveryTaskAndTheAwaitReturns) {
  Notify never;
  auto [sender, receiver] = make_queue<int>();
  std::atomic<int> started = 0, unwound = 0;
  TaskSet tasks;
  Runtime rt;
  for (int i = 0; i < 5; ++i) {
    tasks.spawn(rt.executor(), wait_notify(never, started, unwound));
    tasks.spawn(rt.executor(), wait_timer(started, unwound));
    tasks.spawn(rt.executor(), wait_race(never, started, unwound));
  }
  tasks.spawn(rt.executor(), wait_queue(receiver, started, unwound));
  // Five each of three kinds plus one queue wait makes 16. Waiting until all have started means
  // the abort below reaches tasks that are suspended mid-wait.
  ASSERT_TRUE(eventually([&] { return started == 16; }));
  // take moves every task into a new set and leaves the original empty; the taken set is the one
  // aborted and joined.
  auto taken = tasks.take();
  EXPECT_EQ(tasks.size(), 0u);
  EXPECT_EQ(taken.size(), 16u);
  taken.abort_all();
  EXPECT_TRUE(rt.run(taken.join()));
  EXPECT_EQ(unwound, 16);
}

TEST(TaskSet, AbortRightAfterSpawnEndsTasksThatHaveNotStarted) {
  Notify never;
  std::atomic<int> started = 0, unwound = 0;
  TaskSet tasks;
  Runtime rt;
  for (int i = 0; i < 50; ++i) tasks.spawn(rt.executor(), wait_notify(never, started, unwound));
  tasks.abort_all();
  EXPECT_TRUE(rt.run(tasks.join()));
  // Some of the 50 may not have taken their first step before the abort, so only an upper bound
  // holds for started.
  EXPECT_LE(started, 50);
  // A task aborted before its first step is destroyed without running.
  EXPECT_EQ(unwound, started.load());
}

TEST(TaskSet, FinishedTasksAreDroppedAtTheNextSpawnAndFailuresStayInside) {
  std::atomic<int> done = 0;
  TaskSet tasks;
  Runtime rt;
  tasks.spawn(rt.executor(), finish_at_once(done));
  tasks.spawn(rt.executor(), throw_at_once());
  tasks.spawn(rt.executor(), finish_at_once(done));
  EXPECT_TRUE(rt.run(tasks.join()));
  EXPECT_EQ(done, 2);
  EXPECT_GE(tasks.size(), 1u);  // a spawn drops the tasks already finished
  tasks.spawn(rt.executor(), finish_at_once(done));
  // The spawn pruned the finished tasks, so only the new task is left.
  EXPECT_EQ(tasks.size(), 1u);
  EXPECT_TRUE(rt.run(tasks.join()));
  EXPECT_EQ(done, 3);
}

}  // namespace
}  // namespace bridge::async
