// Lines read from a real local socket pair.

#include "bridge/protocol/transport.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/write.hpp>

#include "support/line_reads.h"

namespace bridge::transport {
namespace {

using testing_support::kEnd;
using testing_support::kTooLong;
using testing_support::line;
using testing_support::read_all;
using testing_support::run_read;

TEST(StreamSource, ReadsLinesFromALocalSocket) {
  asio::io_context io;
  asio::local::stream_protocol::socket reading(io), writing(io);
  asio::local::connect_pair(reading, writing);
  asio::write(writing, asio::buffer(std::string_view("abc\nde")));
  asio::write(writing, asio::buffer(std::string_view("f\ntoo long\nend")));
  writing.shutdown(asio::socket_base::shutdown_send);

  StreamSource<asio::local::stream_protocol::socket> source(reading);
  LineReader reader(source);
  EXPECT_EQ(read_all(io, reader, 3), (std::vector<LineRead>{line("abc"), line("def"), kTooLong, line("end"), kEnd}));
  // A socket at its end is not read again: asking once more gives the end
  // at once instead of waiting.
  EXPECT_EQ(run_read(io, reader, 3), kEnd);
}

TEST(StreamSource, AFailedReadIsReported) {
  asio::io_context io;
  asio::local::stream_protocol::socket reading(io), writing(io);
  asio::local::connect_pair(reading, writing);
  reading.close();

  StreamSource<asio::local::stream_protocol::socket> source(reading);
  LineReader reader(source);
  const LineRead r = run_read(io, reader, 16);
  EXPECT_TRUE(std::holds_alternative<LineRead::Failed>(r.outcome));
}

}  // namespace
}  // namespace bridge::transport
