#include "platform/local_stream.h"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>

#include <chrono>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/transport.h"
#include "platform/win/walled.h"

namespace platform::local {
namespace {

using namespace std::chrono_literals;

// The pipe codes count only in the system's category: the same number in
// another category is another error (and the accept loop pauses after it).
TEST(PipeErrors, PeerEndsAndAcceptPausesAreTheSystemsPipeCodes) {
  const auto& system = asio::error::get_system_category();
  const auto& other = std::generic_category();
  struct Case {
    std::error_code error;
    bool peer_end;
    std::chrono::milliseconds pause;
  };
  const Case cases[] = {
      {asio::error::eof, true, 100ms},
      {{ERROR_BROKEN_PIPE, system}, true, 0ms},         // 109
      {{ERROR_PIPE_NOT_CONNECTED, system}, true, 0ms},  // 233
      {{ERROR_HANDLE_EOF, system}, true, 100ms},        // 38
      {{ERROR_NO_DATA, system}, false, 0ms},            // 232
      {{ERROR_ACCESS_DENIED, system}, false, 100ms},
      {{ERROR_BROKEN_PIPE, other}, false, 100ms},
      {{ERROR_NO_DATA, other}, false, 100ms},
      {{ERROR_PIPE_NOT_CONNECTED, other}, false, 100ms},
      {{ERROR_HANDLE_EOF, other}, false, 100ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.category().name() + std::string(" ") + std::to_string(c.error.value()));
    EXPECT_EQ(is_peer_end(c.error), c.peer_end);
    EXPECT_EQ(accept_error_pause(c.error), c.pause);
  }
}

// Before a flush, what the pipe's end tells of itself: only a connected pipe
// whose whole outbound quota is free (and not 0) has nothing unread.
TEST(PipeOutput, AReplyCountsAsReadOnlyOnAConnectedPipeWithNothingQueued) {
  struct Case {
    detail::PipeOutput output;
    bool read;
  };
  const Case cases[] = {
      {{3, 4096, 4096}, true},
      {{3, 4096, 4090}, false},  // six bytes unread
      {{3, 4096, 0}, false},     // the queue is full
      {{4, 4096, 4096}, false},  // closing: the client may have thrown bytes away unread
      {{1, 4096, 4096}, false},  // disconnected
      {{2, 4096, 4096}, false},  // listening
      {{3, 0, 0}, false},        // no quota told (as Wine tells it)
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "state " << c.output.state << ", quota " << c.output.outbound_quota
                                    << ", free " << c.output.write_quota_available);
    EXPECT_EQ(detail::read_by_peer(c.output), c.read);
  }
}

// A pipe of a fresh name served by an acceptor on a runtime of one thread.
class ServedPipe : public testing::Test {
 protected:
  ServedPipe()
      : name_("\\\\.\\pipe\\mirelot-test-" + std::to_string(std::random_device()()) + "-" +
              std::to_string(GetCurrentProcessId())),
        work_(asio::make_work_guard(io_)), acceptor_(serve(io_, name_)) {
    thread_ = std::thread([this] { io_.run(); });
  }

  // The acceptor of the pipe `name`, made in place (an acceptor is never
  // assigned); one that is not open when the first instance fails.
  static Acceptor serve(asio::io_context& io, const std::string& name) {
    auto first = walled::create_pipe(io.get_executor(), name, std::nullopt, true);
    EXPECT_TRUE(first) << first.error().text();
    if (!first) return Acceptor(io.get_executor());
    return Acceptor(std::move(*first), name, std::nullopt);
  }
  ~ServedPipe() override {
    std::error_code ignored;
    acceptor_.close(ignored);
    work_.reset();
    io_.stop();
    thread_.join();
  }

  Stream connect() {
    auto handle = transport::open_pipe(name_);
    EXPECT_TRUE(handle) << handle.error().error.text();
    if (!handle) return Stream(io_);
    auto stream = adopt_stream(io_.get_executor(), std::move(*handle));
    EXPECT_TRUE(stream);
    return stream ? std::move(*stream) : Stream(io_);
  }

  // The result of an accept, or the error it ended with.
  static std::pair<std::error_code, Stream> outcome(std::future<Stream>& accepted, asio::io_context& io) {
    if (accepted.wait_for(5s) != std::future_status::ready) {
      ADD_FAILURE() << "no accept within 5 s";
      return {asio::error::timed_out, Stream(io)};
    }
    try {
      return {std::error_code(), accepted.get()};
    } catch (const std::system_error& e) {
      return {e.code(), Stream(io)};
    }
  }

  std::string name_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  Acceptor acceptor_;
  std::thread thread_;
};

std::string read_exactly(Stream& stream, std::size_t n) {
  std::string bytes(n, '\0');
  std::error_code ec;
  asio::read(stream, asio::buffer(bytes), ec);
  EXPECT_FALSE(ec) << ec.message();
  return bytes;
}

TEST_F(ServedPipe, ClientsAreAcceptedEachOnAnInstanceOfItsOwn) {
  ASSERT_TRUE(acceptor_.is_open());
  // A client that comes while the accept waits.
  auto first_wait = acceptor_.async_accept(asio::use_future);
  Stream first_client = connect();
  auto [first_error, first] = outcome(first_wait, io_);
  ASSERT_FALSE(first_error) << first_error.message();
  // A client that came before the accept: the instance made at the last
  // accept took it.
  Stream second_client = connect();
  auto second_wait = acceptor_.async_accept(asio::use_future);
  auto [second_error, second] = outcome(second_wait, io_);
  ASSERT_FALSE(second_error) << second_error.message();

  // Each server end talks to its own client.
  asio::write(first_client, asio::buffer(std::string("one\n")));
  asio::write(second_client, asio::buffer(std::string("two\n")));
  EXPECT_EQ(read_exactly(second, 4), "two\n");
  EXPECT_EQ(read_exactly(first, 4), "one\n");
  asio::write(first, asio::buffer(std::string("back")));
  EXPECT_EQ(read_exactly(first_client, 4), "back");
}

TEST_F(ServedPipe, ACancelledAcceptEndsAbortedAndTheNextOneServes) {
  asio::cancellation_signal cancel;
  auto cancelled = acceptor_.async_accept(asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  std::this_thread::sleep_for(50ms);
  asio::post(io_, [&] { cancel.emit(asio::cancellation_type::terminal); });
  auto [error, none] = outcome(cancelled, io_);
  EXPECT_EQ(error, asio::error::operation_aborted);

  auto next = acceptor_.async_accept(asio::use_future);
  Stream client = connect();
  auto [next_error, served] = outcome(next, io_);
  EXPECT_FALSE(next_error) << next_error.message();
  EXPECT_TRUE(served.is_open());
}

TEST_F(ServedPipe, AClosedAcceptorAcceptsNothing) {
  auto waiting = acceptor_.async_accept(asio::use_future);
  std::error_code ec;
  asio::post(io_, [&] { acceptor_.close(ec); });
  auto [error, none] = outcome(waiting, io_);
  EXPECT_EQ(error, asio::error::operation_aborted);
  EXPECT_FALSE(acceptor_.is_open());
  auto after = acceptor_.async_accept(asio::use_future);
  auto [after_error, nothing] = outcome(after, io_);
  EXPECT_TRUE(after_error);
}

// A served connection: the server's end and the client's.
struct Pair {
  Stream server;
  Stream client;
};

class FlushedPipe : public ServedPipe {
 protected:
  Pair accept_one() {
    auto waiting = acceptor_.async_accept(asio::use_future);
    Stream client = connect();
    auto [error, server] = outcome(waiting, io_);
    EXPECT_FALSE(error) << error.message();
    return Pair{std::move(server), std::move(client)};
  }

  static std::error_code flush_outcome(std::future<void>& flushed, std::chrono::milliseconds limit = 5s) {
    if (flushed.wait_for(limit) != std::future_status::ready) return asio::error::timed_out;
    try {
      flushed.get();
      return {};
    } catch (const std::system_error& e) {
      return e.code();
    }
  }
};

TEST_F(FlushedPipe, AFlushEndsOnceTheClientHasReadEveryByte) {
  Pair pipe = accept_one();
  asio::write(pipe.server, asio::buffer(std::string("reply\n")));
  auto flushed = async_flush(pipe.server, asio::use_future);
  EXPECT_EQ(flush_outcome(flushed, 300ms), asio::error::timed_out);
  EXPECT_EQ(read_exactly(pipe.client, 6), "reply\n");
  EXPECT_FALSE(flush_outcome(flushed));

  // Nothing unread: at once.
  auto empty = async_flush(pipe.server, asio::use_future);
  EXPECT_FALSE(flush_outcome(empty));
}

// Flushes wait side by side: one whose client does not read holds no other
// back, in whatever order the clients read; and flushes one after another
// each end as the first did.
TEST_F(FlushedPipe, FlushesWaitingAtOnceEachEndWithTheirOwnRead) {
  constexpr int kPipes = 6;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::vector<Pair> pipes;
    std::vector<std::future<void>> flushes;
    for (int i = 0; i < kPipes; ++i) {
      pipes.push_back(accept_one());
      asio::write(pipes.back().server, asio::buffer(std::string("reply\n")));
      flushes.push_back(async_flush(pipes.back().server, asio::use_future));
    }
    for (int i = kPipes - 1; i >= 0; --i) {
      EXPECT_EQ(flush_outcome(flushes[i], 100ms), asio::error::timed_out) << i;
      EXPECT_EQ(read_exactly(pipes[i].client, 6), "reply\n");
      EXPECT_FALSE(flush_outcome(flushes[i])) << i;
    }
  }
}

TEST_F(FlushedPipe, AFlushFailsWhenTheClientWentAwayWithBytesUnread) {
  Pair pipe = accept_one();
  asio::write(pipe.server, asio::buffer(std::string("never read\n")));
  auto flushed = async_flush(pipe.server, asio::use_future);
  EXPECT_EQ(flush_outcome(flushed, 100ms), asio::error::timed_out);
  pipe.client.close();
  const std::error_code outcome = flush_outcome(flushed);
  EXPECT_TRUE(outcome);
  EXPECT_NE(outcome, asio::error::timed_out);
}

TEST_F(FlushedPipe, ACancelledFlushEndsAbortedAndDropsTheClient) {
  Pair pipe = accept_one();
  asio::write(pipe.server, asio::buffer(std::string("never read\n")));
  asio::cancellation_signal cancel;
  auto flushed = async_flush(pipe.server, asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  std::this_thread::sleep_for(50ms);
  asio::post(io_, [&] { cancel.emit(asio::cancellation_type::terminal); });
  EXPECT_EQ(flush_outcome(flushed), asio::error::operation_aborted);
  char byte = 0;
  std::error_code ec;
  asio::read(pipe.client, asio::buffer(&byte, 1), ec);
  EXPECT_TRUE(ec);
}

// A shut-down ends a read that another thread is blocked in, and leaves the
// stream to its owner: still open, and still carrying bytes. It cancels only
// the reads in progress, so it is repeated until the reader has returned.
TEST_F(FlushedPipe, AShutDownEndsAReadOnAnotherThreadAndLeavesTheStreamOpen) {
  Pair pipe = accept_one();
  auto reading = std::async(std::launch::async, [&] {
    char byte = 0;
    std::error_code ec;
    pipe.client.read_some(asio::buffer(&byte, 1), ec);
    return ec;
  });
  bool returned = false;
  for (int round = 0; round < 200 && !returned; ++round) {
    EXPECT_TRUE(shut_down(pipe.client));
    returned = reading.wait_for(50ms) == std::future_status::ready;
  }
  EXPECT_TRUE(returned) << "the read on the other thread did not return";
  EXPECT_TRUE(pipe.client.is_open());
  if (!returned) {
    // Lets the reader go after all.
    asio::write(pipe.server, asio::buffer(std::string("x")));
    reading.wait();
    return;
  }
  EXPECT_EQ(reading.get(), std::error_code(ERROR_OPERATION_ABORTED, asio::error::get_system_category()));
  asio::write(pipe.server, asio::buffer(std::string("after\n")));
  EXPECT_EQ(read_exactly(pipe.client, 6), "after\n");
}

// A runtime that goes while a flush still waits on it (a service stopping
// while a client leaves its last reply unread) ends the flush and drops the
// client, instead of waiting for the read.
TEST_F(FlushedPipe, AFlushStillWaitingWhenItsRuntimeGoesDropsTheClient) {
  Pair pipe = accept_one();
  asio::write(pipe.server, asio::buffer(std::string("never read\n")));
  auto runtime = std::make_unique<asio::io_context>();
  auto flushed = async_flush(pipe.server, asio::bind_executor(runtime->get_executor(), asio::use_future));
  EXPECT_EQ(flush_outcome(flushed, 100ms), asio::error::timed_out);
  auto gone = std::async(std::launch::async, [&] { runtime.reset(); });
  const bool went = gone.wait_for(10s) == std::future_status::ready;
  EXPECT_TRUE(went) << "the runtime waited for the client's read";
  if (!went) {
    // Lets the waiting runtime go after all.
    EXPECT_EQ(read_exactly(pipe.client, 11), "never read\n");
    gone.wait();
    return;
  }
  char byte = 0;
  std::error_code ec;
  asio::read(pipe.client, asio::buffer(&byte, 1), ec);
  EXPECT_TRUE(ec);
}

}  // namespace
}  // namespace platform::local
