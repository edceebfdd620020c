// The Windows connections are named-pipe instances: adopted handles, the
// acceptor's wait for a client and its next instance, the pause after a
// failed accept, and the flush that waits for the client to read.

#include "platform/local_stream.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/win/walled.h"
#include "win.h"

#include <winternl.h>

namespace platform::local {

namespace {

// In the category Asio gives the system's codes in, so they compare equal to its own.
std::error_code system_error(DWORD code) { return {static_cast<int>(code), asio::error::get_system_category()}; }

}  // namespace

bool is_peer_end(const std::error_code& ec) {
  // Asio gives the end of a file as eof; a pipe's reads end with the
  // system's own codes, which Asio passes on as they are: the client or the
  // server closed its end (109), or the server disconnected it (233).
  if (ec == asio::error::eof) return true;
  const auto& system = asio::error::get_system_category();
  return ec == std::error_code(ERROR_BROKEN_PIPE, system) || ec == std::error_code(ERROR_PIPE_NOT_CONNECTED, system) ||
         ec == std::error_code(ERROR_HANDLE_EOF, system);
}

std::chrono::milliseconds accept_error_pause(const std::error_code& error) {
  // The client went before it was served: only its instance failed, and the
  // next one is waiting already. Compared in the system's category: a code
  // of another category with the same number means something else.
  const auto& system = asio::error::get_system_category();
  if (error == std::error_code(ERROR_NO_DATA, system) || error == std::error_code(ERROR_BROKEN_PIPE, system) ||
      error == std::error_code(ERROR_PIPE_NOT_CONNECTED, system)) {
    return std::chrono::milliseconds(0);
  }
  // The next instance could not be made, or something unexpected: the loop
  // tries again after a pause, never spinning.
  return std::chrono::milliseconds(100);
}

std::expected<Stream, IoError> adopt_stream(const asio::any_io_executor& executor, OwnedHandle handle) {
  Stream stream(executor);
  std::error_code ec;
  stream.assign(handle.get(), ec);
  if (ec) return std::unexpected(io_error_from_win32(static_cast<std::uint32_t>(ec.value()), "take over a connection"));
  handle.release();
  return stream;
}

asio::awaitable<std::expected<void, IoError>> wait_read_by_peer(Stream& stream) {
  // A pipe's flush returns once the client has read everything written.
  auto [ec] = co_await async_flush(stream, asio::experimental::as_tuple(asio::use_awaitable));
  if (ec == asio::error::operation_aborted) {
    co_return std::unexpected(
        io_error_from_win32(static_cast<std::uint32_t>(ec.value()), "wait for the client to read"));
  }
  if (ec) co_return std::unexpected(io_error(IoKind::UnexpectedEof, "the client went away with a reply unread"));
  co_return std::expected<void, IoError>{};
}

std::expected<void, IoError> shut_down(Stream& stream) {
  // Cancels every read and write in progress on the handle, whichever thread
  // started it; the handle itself stays with its owner, who may be inside
  // one of those calls on another thread right now.
  if (CancelIoEx(stream.native_handle(), nullptr)) return {};
  const DWORD error = GetLastError();
  if (error == ERROR_NOT_FOUND) return {};  // nothing was in progress
  return std::unexpected(io_error_from_win32(error, "shut down a connection"));
}

Acceptor::~Acceptor() {
  std::error_code ignored;
  close(ignored);
}

void Acceptor::close(std::error_code& ec) {
  closed_ = true;
  // The connect in progress is cancelled, and closing the instance ends it
  // too; the system then writes the wait's record and sets its event, so the
  // record must stay until the event is set. A stop never waits for ever:
  // a connect that has not ended by the limit keeps its record for good.
  if (wait_ && wait_->pending && current_.is_open()) CancelIoEx(current_.native_handle(), &wait_->overlapped);
  current_.close(ec);
  if (wait_) {
    std::error_code ignored;
    wait_->event.cancel(ignored);
    if (!end_connect()) abandon_wait();
  }
}

bool Acceptor::end_connect() {
  if (!wait_ || !wait_->pending) return true;
  if (current_.is_open()) CancelIoEx(current_.native_handle(), &wait_->overlapped);
  if (WaitForSingleObject(wait_->event.native_handle(), kConnectEndLimitMs) != WAIT_OBJECT_0) return false;
  wait_->pending = false;
  return true;
}

void Acceptor::abandon_wait() {
  // Left to the system on purpose: it may still write the record and set
  // the event, so neither is ever freed or used again. The next wait makes
  // a record of its own.
  static_cast<void>(wait_.release());
}

bool Acceptor::start_wait(const executor_type& on, std::error_code& ec) {
  if (!is_open()) {
    ec = asio::error::bad_descriptor;
    return false;
  }
  if (!wait_) {
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (ready == nullptr) {
      ec = system_error(GetLastError());
      return false;
    }
    wait_ = std::make_unique<Wait>(on, ready);
  }
  ResetEvent(wait_->event.native_handle());
  wait_->overlapped = OVERLAPPED{};
  wait_->cancelled = false;
  // The low bit of the event keeps the connect's end out of the completion
  // queue of the runtime the instance belongs to: only the event tells.
  wait_->overlapped.hEvent =
      reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(wait_->event.native_handle()) | 1);
  if (ConnectNamedPipe(current_.native_handle(), &wait_->overlapped)) return false;
  const DWORD error = GetLastError();
  if (error == ERROR_IO_PENDING) {
    wait_->pending = true;
    return true;
  }
  // A client that connected between the instance's creation and this wait
  // is connected all the same.
  ec = error == ERROR_PIPE_CONNECTED ? std::error_code() : system_error(error);
  return false;
}

void Acceptor::cancel_wait() {
  if (!wait_ || !current_.is_open()) return;
  wait_->cancelled = true;
  CancelIoEx(current_.native_handle(), &wait_->overlapped);
}

std::error_code Acceptor::end_wait(std::error_code waited) {
  // A close that gave up on the connect has left its record to the system.
  if (!wait_) return asio::error::operation_aborted;
  if (waited) {
    // The wait for the event failed, not the connect, which may still be in
    // progress on the record the next wait would reset: it is cancelled and
    // waited for first. One that does not end in time keeps its record, and
    // its instance is closed (the accept that follows replaces it).
    if (!closed_ && !end_connect()) {
      abandon_wait();
      std::error_code ignored;
      current_.close(ignored);
    }
    return waited;
  }
  wait_->pending = false;
  if (closed_ || !current_.is_open() || wait_->cancelled) return asio::error::operation_aborted;
  DWORD ignored = 0;
  if (GetOverlappedResult(current_.native_handle(), &wait_->overlapped, &ignored, FALSE)) return {};
  const DWORD error = GetLastError();
  if (error == ERROR_PIPE_CONNECTED) return {};
  if (error != ERROR_IO_INCOMPLETE) return system_error(error);
  // The event can be set a moment before the connect's outcome is written
  // (seen under Wine): an instance that a client holds answers a peek.
  if (PeekNamedPipe(current_.native_handle(), nullptr, 0, nullptr, nullptr, nullptr)) return {};
  return system_error(GetLastError());
}

std::pair<std::error_code, Stream> Acceptor::take_client(std::error_code waited, const executor_type& next_on) {
  if (closed_) return {asio::error::operation_aborted, Stream(executor_)};
  // A cancelled wait leaves its instance to the next accept, unless the
  // instance was closed because its connect would not end.
  if (waited == asio::error::operation_aborted && current_.is_open()) {
    return {asio::error::operation_aborted, Stream(executor_)};
  }
  auto next = walled::create_pipe(next_on, name_, sddl_, false);
  if (!next) {
    const DWORD code = next.error().code != 0 ? static_cast<DWORD>(next.error().code) : ERROR_GEN_FAILURE;
    return {system_error(code), Stream(executor_)};
  }
  Stream taken = std::exchange(current_, std::move(*next));
  if (waited) {
    std::error_code ignored;
    taken.close(ignored);
    return {waited, Stream(executor_)};
  }
  return {std::error_code(), std::move(taken)};
}

namespace detail {

namespace {

// The named-pipe state of a connected pipe in its local information.
constexpr std::uint32_t kPipeConnectedState = 3;

// The local information of the pipe `pipe`; none when the system does not
// give it. The call lives in ntdll only, so it is looked up at run time.
std::optional<PipeOutput> pipe_output(HANDLE pipe) {
  using QueryFile = NTSTATUS(NTAPI*)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, FILE_INFORMATION_CLASS);
  static const auto query = reinterpret_cast<QueryFile>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationFile")));
  if (query == nullptr) return std::nullopt;
  IO_STATUS_BLOCK status{};
  FILE_PIPE_LOCAL_INFORMATION info{};
  if (query(pipe, &status, &info, sizeof info, FilePipeLocalInformation) != 0) return std::nullopt;
  return PipeOutput{info.NamedPipeState, info.OutboundQuota, info.WriteQuotaAvailable};
}

}  // namespace

bool read_by_peer(const PipeOutput& output) {
  return output.state == kPipeConnectedState && output.outbound_quota != 0 &&
         output.write_quota_available == output.outbound_quota;
}

class FlushJob {
 public:
  FlushJob(HANDLE pipe, std::function<void(std::error_code)> done) : pipe_(pipe), done_(std::move(done)) {}

  void run() {
    const std::error_code ec = wait_for_read();
    std::function<void(std::error_code)> done;
    {
      std::lock_guard lock(mutex_);
      pipe_.close();
      done = std::move(done_);
    }
    if (done) done(ec);
  }

  void cancel() {
    std::function<void(std::error_code)> done;
    {
      std::lock_guard lock(mutex_);
      if (!done_) return;
      // Discards what the client has not read, which ends the flush.
      DisconnectNamedPipe(pipe_.get());
      done = std::move(done_);
    }
    done(asio::error::operation_aborted);
  }

 private:
  // Blocks until the client has read everything written, or has gone.
  std::error_code wait_for_read() {
    // A client that has read everything and is still connected needs no
    // flush. Asked first, so that a client closing just after its read (and
    // before the flush) is not taken for one that left bytes unread.
    if (auto output = pipe_output(pipe_.get()); output && read_by_peer(*output)) return {};
    if (!FlushFileBuffers(pipe_.get())) return system_error(GetLastError());
    if (!PeekNamedPipe(pipe_.get(), nullptr, 0, nullptr, nullptr, nullptr) && GetLastError() == ERROR_BROKEN_PIPE) {
      // The client is gone. The system's flush fails once the client has
      // closed its end, whatever it read; a flush that some systems end
      // with success when the client closes is judged the same way.
      return system_error(ERROR_BROKEN_PIPE);
    }
    return {};
  }

  std::mutex mutex_;
  win::OwnedHandle pipe_;  // a duplicate: the flush never uses a handle closed under it
  std::function<void(std::error_code)> done_;
};

namespace {

// The flushes of one runtime still waiting for their clients, cancelled
// when the runtime shuts down. A service of the runtime: those are shut
// down newest first, so this one goes before the runtime's own queue, which
// waits for the work each flush holds.
class PendingFlushes final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit PendingFlushes(asio::execution_context& runtime) : service(runtime) {}

  // Keeps `job` for the runtime's shutdown; false once that has begun.
  bool add(const std::shared_ptr<FlushJob>& job) {
    std::lock_guard lock(mutex_);
    if (shut_down_) return false;
    std::erase_if(jobs_, [](const std::weak_ptr<FlushJob>& j) { return j.expired(); });
    jobs_.push_back(job);
    return true;
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<FlushJob>> jobs;
    {
      std::lock_guard lock(mutex_);
      shut_down_ = true;
      jobs.swap(jobs_);
    }
    for (auto& weak : jobs) {
      if (auto job = weak.lock()) job->cancel();
    }
  }

  std::mutex mutex_;
  std::vector<std::weak_ptr<FlushJob>> jobs_;
  bool shut_down_ = false;
};

asio::execution_context::id PendingFlushes::id;

// The threads the flushes wait on. A flush blocks its thread until the
// client has read, so every flush still waiting holds one; a thread that
// has finished its flush takes the next one queued, and a thread is made
// only when more flushes are queued than threads wait for one. A thread
// made for each reply put a thread's start on the path of every reply, and
// under load a start can lag by seconds (seen under Wine, where a reply
// waited more than ten seconds for its flush's thread to run). A thread
// idle for a minute ends, so a burst of clients leaves no threads behind.
class FlushThreads {
 public:
  // Made once and never destroyed: its threads may outlive every object of
  // the program's own.
  static FlushThreads& instance() {
    static FlushThreads* const threads = new FlushThreads;
    return *threads;
  }

  // Queues `job` for a thread; an error when a thread was needed and none
  // could be made (the job is then no longer queued).
  std::error_code run(const std::shared_ptr<FlushJob>& job) {
    {
      std::lock_guard lock(mutex_);
      queued_.push_back(job);
      if (queued_.size() <= idle_) {
        queued_ready_.notify_one();
        return {};
      }
    }
    try {
      std::thread([this] { serve(); }).detach();
      return {};
    } catch (const std::system_error& e) {
      // Taken meanwhile by a thread that became free: it runs all the same.
      std::lock_guard lock(mutex_);
      auto at = std::find(queued_.begin(), queued_.end(), job);
      if (at == queued_.end()) return {};
      queued_.erase(at);
      return e.code();
    }
  }

 private:
  FlushThreads() = default;

  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      const bool taken = queued_ready_.wait_for(lock, kIdleEnd, [this] { return !queued_.empty(); });
      --idle_;
      if (!taken) return;
      std::shared_ptr<FlushJob> job = std::move(queued_.front());
      queued_.pop_front();
      lock.unlock();
      job->run();
      job.reset();
      lock.lock();
    }
  }

  static constexpr std::chrono::seconds kIdleEnd{60};

  std::mutex mutex_;
  std::condition_variable queued_ready_;
  std::deque<std::shared_ptr<FlushJob>> queued_;
  // Threads waiting for a job.
  std::size_t idle_ = 0;
};

}  // namespace

std::expected<std::shared_ptr<FlushJob>, std::error_code> start_flush(Stream& pipe, asio::execution_context& runtime,
                                                                      std::function<void(std::error_code)> done) {
  HANDLE duplicate = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), pipe.native_handle(), GetCurrentProcess(), &duplicate, 0, FALSE,
                       DUPLICATE_SAME_ACCESS)) {
    return std::unexpected(system_error(GetLastError()));
  }
  auto job = std::make_shared<FlushJob>(duplicate, std::move(done));
  if (const std::error_code error = FlushThreads::instance().run(job)) return std::unexpected(error);
  // A runtime that has begun to go takes no new wait: the flush ends at once.
  if (!asio::use_service<PendingFlushes>(runtime).add(job)) job->cancel();
  return job;
}

void cancel_flush(FlushJob& job) { job.cancel(); }

}  // namespace detail

}  // namespace platform::local
