#pragma once
// A few threads that make flushes to disk at the same time as the thread
// that asks for them. A flush waits on the device, not the processor, so two
// flushes made at once take little longer than one; handing one over costs a
// thread's wake-up, tens of microseconds against the hundreds a flush takes.
//
// The threads are started when first needed, at most four, and live as long
// as the program. A process made by fork() without exec() must not use them:
// the child has none of its parent's threads.

#include <functional>
#include <span>

namespace bridge::store {

/// Runs every job and returns once all have finished: the first on the
/// calling thread, the others on the pool's threads at the same time. A
/// single job runs on the calling thread with no hand-off; a job that finds
/// no thread (none could be started) runs on the calling thread after the
/// first. Jobs must not throw.
void run_together(std::span<const std::function<void()>> jobs);

}  // namespace bridge::store
