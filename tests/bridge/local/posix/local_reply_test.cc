// Writing a reply line and waiting until the client has read it; a client
// that went away with the line unread makes the write fail.

#include "bridge/local/local.h"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/write.hpp>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <ctime>
#include <vector>

#include "support/async_runtime.h"

namespace bridge::local {
namespace {

using async::testing::Runtime;
using namespace std::chrono_literals;
using protocol::Reply;

class WriteReplyTest : public ::testing::Test {
 protected:
  WriteReplyTest() : server(runtime.executor()), client(io) { asio::local::connect_pair(server, client); }

  // Starts writing `reply` on the server side; the future gives its outcome.
  std::future<std::expected<void, IoError>> start_write(Reply reply) {
    auto write = [](Socket& to, Reply r) -> asio::awaitable<std::expected<void, IoError>> {
      co_return co_await write_reply(to, r);
    };
    return asio::co_spawn(runtime.strand(), write(server, std::move(reply)), asio::use_future);
  }

  // Writes `bytes` on the server side at once, then starts the wait for the
  // client to read them, which `cancel` can end.
  std::future<std::expected<void, IoError>> start_wait(const std::string& bytes) {
    asio::write(server, asio::buffer(bytes));
    return asio::co_spawn(waiter, platform::local::wait_read_by_peer(server),
                          asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  }

  Runtime runtime;
  // The wait's strand; the cancellation is emitted on it too.
  asio::any_io_executor waiter = runtime.strand();
  asio::cancellation_signal cancel;
  asio::io_context io;  // the client's, used synchronously
  Socket server, client;
};

TEST_F(WriteReplyTest, CompletesOnlyOnceTheClientReadTheLine) {
  const std::clock_t cpu_before = std::clock();
  auto written = start_write(Reply{Reply::Pong{}});
  EXPECT_EQ(written.wait_for(300ms), std::future_status::timeout);
  // The wait sleeps between its looks: it must not keep a core busy while
  // the line is unread.
  const double cpu_ms = 1000.0 * static_cast<double>(std::clock() - cpu_before) / CLOCKS_PER_SEC;
  EXPECT_LT(cpu_ms, 150.0);
  std::string line;
  asio::read_until(client, asio::dynamic_buffer(line), '\n');
  EXPECT_EQ(line, "{\"reply\":\"pong\"}\n");
  ASSERT_EQ(written.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(written.get().has_value());
}

TEST_F(WriteReplyTest, FailsWhenTheClientClosedWithTheLineUnread) {
  auto written = start_write(Reply{Reply::Pong{}});
  // The line is on its way to the client before the client goes: a close
  // before the write would fail the write itself, not the wait.
  client.wait(Socket::wait_read);
  EXPECT_EQ(written.wait_for(20ms), std::future_status::timeout);
  client.close();
  ASSERT_EQ(written.wait_for(5s), std::future_status::ready);
  auto outcome = written.get();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().kind, platform::IoKind::UnexpectedEof);
}

TEST_F(WriteReplyTest, AClientThatReadTheLineAndClosedReceivedIt) {
  auto written = start_write(Reply{Reply::Done{}});
  std::string line;
  asio::read_until(client, asio::dynamic_buffer(line), '\n');
  client.close();
  ASSERT_EQ(written.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(written.get().has_value());
}

// Each part the client takes wakes the wait; only the last one ends it.
TEST_F(WriteReplyTest, BytesReadInPartsCompleteTheWaitOnlyWithTheLastPart) {
  const std::string bytes(96 * 1024, 'x');
  auto waited = start_wait(bytes);
  std::string part(bytes.size() / 4, '\0');
  for (int i = 0; i < 3; ++i) {
    asio::read(client, asio::buffer(part));
    EXPECT_EQ(waited.wait_for(50ms), std::future_status::timeout) << "after part " << i + 1;
  }
  asio::read(client, asio::buffer(part));
  ASSERT_EQ(waited.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(waited.get().has_value());
}

// Out of descriptors, the wait cannot watch the socket and looks again after
// pauses alone; it still ends once the client read.
// g++ names its sanitizers with macros, clang through __has_feature.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define MIRELOT_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define MIRELOT_SANITIZED 1
#endif
#endif

TEST_F(WriteReplyTest, WithoutADescriptorToSpareTheWaitStillEnds) {
#ifdef MIRELOT_SANITIZED
  // The sanitizers' runtime opens descriptors of its own to check memory,
  // and reports false faults when it finds none.
  GTEST_SKIP() << "needs a build without sanitizers";
#endif
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  std::vector<int> fillers;
  rlimit tight = before;
  tight.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
  auto waited = start_wait("unread\n");
  EXPECT_EQ(waited.wait_for(20ms), std::future_status::timeout);
  std::string line;
  asio::read_until(client, asio::dynamic_buffer(line), '\n');
  ASSERT_EQ(waited.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(waited.get().has_value());
  for (int fd : fillers) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
}

TEST_F(WriteReplyTest, ACancelledWaitEndsWithAnError) {
  auto waited = start_wait("unread\n");
  EXPECT_EQ(waited.wait_for(20ms), std::future_status::timeout);
  asio::post(waiter, [this] { cancel.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(waited.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(waited.get().has_value());
}

}  // namespace
}  // namespace bridge::local
