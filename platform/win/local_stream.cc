// The Windows connections are named-pipe instances: adopted handles, the
// acceptor's wait for a client and its next instance, and the flush that
// waits for the client to read.

#include "platform/local_stream.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include <mutex>
#include <thread>

#include "platform/win/walled.h"
#include "win.h"

namespace platform::local {

namespace {

std::error_code system_error(DWORD code) { return {static_cast<int>(code), std::system_category()}; }

}  // namespace

std::expected<Stream, IoError> adopt_stream(const asio::any_io_executor& executor, OwnedHandle handle) {
  Stream stream(executor);
  std::error_code ec;
  stream.assign(handle.get(), ec);
  if (ec) return std::unexpected(io_error_from_win32(static_cast<std::uint32_t>(ec.value()), "take over a connection"));
  handle.release();
  return stream;
}

std::expected<Acceptor, IoError> adopt_acceptor(const asio::any_io_executor&, OwnedHandle) {
  // A pipe instance alone does not tell the name the next instances take:
  // an acceptor is made from its first instance and the pipe's name.
  return std::unexpected(io_error(IoKind::InvalidInput, "take over a listening pipe: a pipe is served by its name"));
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
  std::error_code ec;
  stream.close(ec);
  return {};
}

bool Acceptor::start_wait(void* overlapped, std::error_code& ec) {
  if (!is_open()) {
    ec = asio::error::bad_descriptor;
    return false;
  }
  if (ConnectNamedPipe(current_.native_handle(), static_cast<OVERLAPPED*>(overlapped))) return true;
  const DWORD error = GetLastError();
  if (error == ERROR_IO_PENDING) return true;
  // A client that connected between the instance's creation and this wait
  // is connected all the same.
  ec = error == ERROR_PIPE_CONNECTED ? std::error_code() : system_error(error);
  return false;
}

std::pair<std::error_code, Stream> Acceptor::take_client(std::error_code waited, const executor_type& next_on) {
  if (closed_ || waited == asio::error::operation_aborted) return {asio::error::operation_aborted, Stream(executor_)};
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

class FlushJob {
 public:
  FlushJob(HANDLE pipe, std::function<void(std::error_code)> done) : pipe_(pipe), done_(std::move(done)) {}

  void run() {
    std::error_code ec;
    if (!FlushFileBuffers(pipe_.get())) {
      ec = system_error(GetLastError());
    } else if (!PeekNamedPipe(pipe_.get(), nullptr, 0, nullptr, nullptr, nullptr) &&
               GetLastError() == ERROR_BROKEN_PIPE) {
      // The client is gone. The system's flush fails once the client has
      // closed its end, whatever it read; a flush that some systems end
      // with success when the client closes is judged the same way.
      ec = system_error(ERROR_BROKEN_PIPE);
    }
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
  std::mutex mutex_;
  win::OwnedHandle pipe_;  // a duplicate: the flush never uses a handle closed under it
  std::function<void(std::error_code)> done_;
};

std::expected<std::shared_ptr<FlushJob>, std::error_code> start_flush(Stream& pipe,
                                                                      std::function<void(std::error_code)> done) {
  HANDLE duplicate = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), pipe.native_handle(), GetCurrentProcess(), &duplicate, 0, FALSE,
                       DUPLICATE_SAME_ACCESS)) {
    return std::unexpected(system_error(GetLastError()));
  }
  auto job = std::make_shared<FlushJob>(duplicate, std::move(done));
  try {
    std::thread([job] { job->run(); }).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(e.code());
  }
  return job;
}

void cancel_flush(FlushJob& job) { job.cancel(); }

}  // namespace detail

}  // namespace platform::local
