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
#include <asio/windows/object_handle.hpp>
#include <asio/windows/stream_handle.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution/context_as.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/execution_context.hpp>
#include <asio/query.hpp>
#include <asio/prefer.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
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
///
/// An accept in progress holds the acceptor's address, and the system holds
/// its wait's record until the connect has ended: an Acceptor is never moved
/// while an accept is in progress, and is never assigned to.
class Acceptor {
 public:
  using executor_type = asio::any_io_executor;

 private:
  // The wait for a client on the current instance: the system's record of
  // the connect in progress, and the event it sets when it ends. Kept apart
  // so that it stays where it is while the acceptor moves.
  struct Wait {
    Wait(const executor_type& on, HANDLE ready) : event(on, ready) {}
    // The event the system sets when the connect ends; its wait runs on the
    // executor of the first accept.
    asio::windows::object_handle event;
    OVERLAPPED overlapped{};
    // A connect is in progress: the system may still write `overlapped`.
    bool pending = false;
    // The connect was cancelled by the caller.
    bool cancelled = false;
  };

 public:
  /// An acceptor that is not open; every accept fails.
  explicit Acceptor(const executor_type& executor) : executor_(executor), current_(executor) {}

  /// Serves the pipe `name` whose first instance is `first` (waiting for a
  /// client). Later instances are made without the first-instance flag, with
  /// the security descriptor of `sddl` (none: this process's default
  /// security), on `first`'s executor.
  Acceptor(Stream first, std::string name, std::optional<std::string> sddl)
      : executor_(first.get_executor()), current_(std::move(first)), name_(std::move(name)), sddl_(std::move(sddl)) {}

  Acceptor(Acceptor&&) = default;
  Acceptor& operator=(Acceptor&&) = delete;
  ~Acceptor();

  executor_type get_executor() const { return executor_; }
  bool is_open() const { return !closed_ && current_.is_open(); }
  /// Closes the waiting instance; an accept in progress ends with
  /// operation_aborted, and no instance is made after it.
  void close(std::error_code& ec);

  /// Waits for the next client. A pipe handle is tied to the runtime it was
  /// registered with when it was made, and an instance must exist before a
  /// client can reach it: the instance made after this wait, which the next
  /// client gets, is made on `on`. So a caller that asks for its executors
  /// in turn spreads its clients over them, one accept late; the first
  /// client gets the instance the acceptor was made with.
  ///
  /// The wait itself runs on the handler's executor, whatever runtime the
  /// waiting instance belongs to: the system tells of the client through an
  /// event, not through that runtime's queue, so a runtime busy with other
  /// work delays neither the client's instance nor the next one. A
  /// cancellation through the handler's slot ends the wait with
  /// operation_aborted.
  template <class Token>
  auto async_accept(const executor_type& on, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, Stream)>(
        [this, on](auto handler) {
          auto handler_on = asio::get_associated_executor(handler, executor_);
          // The handler's executor when it is a runtime's (the accept loop's
          // own), else the acceptor's.
          executor_type waiting_on = executor_;
          if constexpr (std::is_convertible_v<decltype(handler_on), executor_type>) waiting_on = handler_on;
          auto finish = [this, on](auto& handler, std::error_code waited) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            if (slot.is_connected()) slot.clear();
            auto [error, client] = take_client(waited, on);
            std::move(handler)(error, std::move(client));
          };
          std::error_code ec;
          if (!start_wait(waiting_on, ec)) {
            asio::post(handler_on, [finish, ec, handler = std::move(handler)]() mutable { finish(handler, ec); });
            return;
          }
          auto slot = asio::get_associated_cancellation_slot(handler);
          if (slot.is_connected()) slot.assign([this](asio::cancellation_type) { cancel_wait(); });
          wait_->event.async_wait(asio::bind_executor(
              handler_on, [this, finish, handler = std::move(handler)](std::error_code ec) mutable {
                finish(handler, end_wait(ec));
              }));
        },
        token);
  }
  template <class Token>
  auto async_accept(Token&& token) {
    return async_accept(executor_, std::forward<Token>(token));
  }

 private:

  // Starts waiting for a client on the current instance, the event's wait
  // running on `on`: true while pending, false when it ended at once (with
  // `ec`; none when a client had connected before the wait).
  bool start_wait(const executor_type& on, std::error_code& ec);
  // Ends the connect in progress with operation_aborted.
  void cancel_wait();
  // The outcome of the connect whose event's wait ended with `waited`.
  std::error_code end_wait(std::error_code waited);
  // Cancels the connect in progress, if any, and waits up to
  // kConnectEndLimitMs for the system to end it: true when none is left in
  // progress, so the wait's record is free again.
  bool end_connect();
  // Gives up the wait's record and event while a connect may still use
  // them: they are never freed, and the next wait makes new ones.
  void abandon_wait();

  // How long a close or a failed wait waits for a cancelled connect to end.
  static constexpr unsigned long kConnectEndLimitMs = 5000;
  // What the wait's end `waited` gives the caller, after making the next
  // instance on `next_on`.
  std::pair<std::error_code, Stream> take_client(std::error_code waited, const executor_type& next_on);

  executor_type executor_;
  Stream current_;
  std::string name_;
  std::optional<std::string> sddl_;
  bool closed_ = false;
  std::unique_ptr<Wait> wait_;
};

/// Waits until the client has read every byte written to the pipe `pipe`.
/// The system's flush of a pipe blocks its thread until then, so it runs on
/// a thread of its own and the completion is posted to the handler's
/// executor. A peer that closed with bytes unread fails the wait. A
/// cancellation through the handler's slot ends the wait with
/// operation_aborted and disconnects the client: the connection is being
/// dropped, and its flush must not hold the pipe after it. So does the end
/// of the handler executor's runtime: the flush holds work there, and a
/// runtime waits for its work when it goes, so a client that never reads
/// would otherwise keep it (and a service's stop) waiting for ever.
namespace detail {

/// What a pipe's end tells of itself (its local information) before a
/// flush: its state (3 connected, 4 closing, 1 disconnected, 2 listening),
/// the size of its outbound queue and how much of that is free.
struct PipeOutput {
  std::uint32_t state = 0;
  std::uint32_t outbound_quota = 0;
  std::uint32_t write_quota_available = 0;
};

/// Whether the client of a pipe whose end tells `output` counts as having
/// read every byte written, with no flush: the pipe is still connected and
/// its outbound queue is empty (the whole of a non-zero quota is free). A
/// closing pipe may have had its unread bytes thrown away, and a quota of 0
/// tells nothing, so neither counts as read: the flush decides for them.
bool read_by_peer(const PipeOutput& output);

/// One flush of a pipe; while it waits, it holds a flush thread.
class FlushJob;

/// Starts flushing `pipe` on a flush thread (a free one, else a new one);
/// `done` is called once, from that thread or from `cancel_flush`, with the
/// outcome. The flush is cancelled when `runtime` shuts down (at once when
/// it has already begun to). An error (and no call of `done`) when no thread
/// is free and none can be started.
std::expected<std::shared_ptr<FlushJob>, std::error_code> start_flush(Stream& pipe, asio::execution_context& runtime,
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
        // The runtime whose end cancels the flush: the one its work is held
        // on, or the pipe's when the handler's executor is none's.
        asio::execution_context* runtime = &asio::query(pipe.get_executor(), asio::execution::context);
        if constexpr (asio::can_query<decltype(work), asio::execution::context_as_t<asio::execution_context&>>::value) {
          runtime = &asio::query(work, asio::execution::context_as<asio::execution_context&>);
        }
        auto job = detail::start_flush(pipe, *runtime, finish);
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
