#pragma once
// The local connection's Asio objects on Windows: a named pipe's handle as
// the stream, and an acceptor over a pipe's instances.

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/bind_executor.hpp>
#include <asio/windows/overlapped_ptr.hpp>
#include <asio/windows/stream_handle.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/prefer.hpp>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

namespace platform::local {

using Stream = asio::windows::stream_handle;

/// The server side of a named pipe. Each client connects to an instance of
/// the pipe of its own: the acceptor waits for a client on the current
/// instance, makes the next instance at once (so a new client always finds a
/// free one), and hands the client's instance over. When the next instance
/// cannot be made, the current one stays as it is (a client connected to it
/// waits unserved) and the accept fails with the creation's error; when the
/// wait itself failed, its instance is closed and the accept fails with the
/// wait's error. Either way the caller pauses before accepting again.
class Acceptor {
 public:
  using executor_type = asio::any_io_executor;

  /// An acceptor that is not open; every accept fails.
  explicit Acceptor(const executor_type& executor) : executor_(executor), current_(executor) {}

  /// Serves the pipe `name` whose first instance is `first` (waiting for a
  /// client). Later instances are made without the first-instance flag, with
  /// the security descriptor of `sddl` (none: this process's default
  /// security), on `first`'s executor.
  Acceptor(Stream first, std::string name, std::optional<std::string> sddl)
      : executor_(first.get_executor()), current_(std::move(first)), name_(std::move(name)), sddl_(std::move(sddl)) {}

  Acceptor(Acceptor&&) = default;
  Acceptor& operator=(Acceptor&&) = default;

  executor_type get_executor() const { return executor_; }
  bool is_open() const { return !closed_ && current_.is_open(); }
  /// Closes the waiting instance; an accept in progress ends with
  /// operation_aborted, and no instance is made after it.
  void close(std::error_code& ec) {
    closed_ = true;
    current_.close(ec);
  }

  /// Waits for the next client. A pipe handle is tied to the runtime it was
  /// registered with when it was made, and an instance must exist before a
  /// client can reach it: the instance made after this wait, which the next
  /// client gets, is made on `on`. So a caller that asks for its executors
  /// in turn spreads its clients over them, one accept late; the first
  /// client gets the instance the acceptor was made with. A cancellation
  /// through the handler's slot ends the wait with operation_aborted.
  template <class Token>
  auto async_accept(const executor_type& on, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, Stream)>(
        [this, on](auto handler) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          auto on_handler = asio::get_associated_executor(handler, executor_);
          asio::windows::overlapped_ptr wait(
              current_.get_executor(),
              asio::bind_executor(on_handler, [this, on, handler = std::move(handler)](std::error_code ec,
                                                                                      std::size_t) mutable {
                auto slot = asio::get_associated_cancellation_slot(handler);
                if (slot.is_connected()) slot.clear();
                auto [error, client] = take_client(ec, on);
                std::move(handler)(error, std::move(client));
              }));
          if (slot.is_connected()) {
            slot.assign([this](asio::cancellation_type) {
              std::error_code ignored;
              current_.cancel(ignored);
            });
          }
          std::error_code ec;
          if (start_wait(wait.get(), ec)) {
            wait.release();
          } else {
            wait.complete(ec, 0);
          }
        },
        token);
  }
  template <class Token>
  auto async_accept(Token&& token) {
    return async_accept(executor_, std::forward<Token>(token));
  }

 private:
  // Starts waiting for a client on the current instance with `overlapped`:
  // true while the wait is pending, false when it ended at once (with `ec`;
  // none when a client had connected before the wait).
  bool start_wait(void* overlapped, std::error_code& ec);
  // What the wait's end `waited` gives the caller, after making the next
  // instance on `next_on`.
  std::pair<std::error_code, Stream> take_client(std::error_code waited, const executor_type& next_on);

  executor_type executor_;
  Stream current_;
  std::string name_;
  std::optional<std::string> sddl_;
  bool closed_ = false;
};

/// Waits until the client has read every byte written to the pipe `pipe`.
/// The system's flush of a pipe blocks its thread until then, so it runs on
/// a thread of its own and the completion is posted to the handler's
/// executor. A peer that closed with bytes unread fails the wait. A
/// cancellation through the handler's slot ends the wait with
/// operation_aborted and disconnects the client: the connection is being
/// dropped, and its flush must not hold the pipe after it.
namespace detail {

/// One flush of a pipe, running on a thread of its own.
class FlushJob;

/// Starts flushing `pipe` on a new thread; `done` is called once, from that
/// thread or from `cancel_flush`, with the outcome. An error (and no call of
/// `done`) when the thread cannot be started.
std::expected<std::shared_ptr<FlushJob>, std::error_code> start_flush(Stream& pipe,
                                                                      std::function<void(std::error_code)> done);

/// Ends the flush at once with operation_aborted and disconnects the pipe's
/// client; nothing when the flush has ended already.
void cancel_flush(FlushJob& job);

}  // namespace detail

template <class Token>
auto async_flush(Stream& pipe, Token&& token) {
  return asio::async_initiate<Token, void(std::error_code)>(
      [&pipe](auto handler) {
        auto work = asio::prefer(asio::get_associated_executor(handler, pipe.get_executor()),
                                 asio::execution::outstanding_work.tracked);
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto held = std::make_shared<decltype(handler)>(std::move(handler));
        auto finish = [held, work](std::error_code ec) {
          asio::post(work, [held, ec] {
            auto slot = asio::get_associated_cancellation_slot(*held);
            if (slot.is_connected()) slot.clear();
            std::move (*held)(ec);
          });
        };
        auto job = detail::start_flush(pipe, finish);
        if (!job) {
          finish(job.error());
          return;
        }
        if (slot.is_connected()) {
          slot.assign([job = *job](asio::cancellation_type) { detail::cancel_flush(*job); });
        }
      },
      token);
}

}  // namespace platform::local
