#pragma once
// Reading lines in tests: the outcomes as values, and reads run to their end
// on a one-thread io_context.

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "bridge/protocol/transport.h"

namespace bridge::transport {

inline void PrintTo(const LineRead& r, std::ostream* os) {
  struct Printer {
    std::ostream* os;
    void operator()(const LineRead::Line& l) const { *os << "Line(\"" << l.bytes << "\")"; }
    void operator()(const LineRead::TooLong&) const { *os << "TooLong"; }
    void operator()(const LineRead::End&) const { *os << "End"; }
    void operator()(const LineRead::Failed& f) const { *os << "Failed(" << f.error.text() << ")"; }
  };
  std::visit(Printer{os}, r.outcome);
}

}  // namespace bridge::transport

namespace testing_support {

using bridge::transport::LineRead;
using bridge::transport::LineReader;

inline LineRead line(std::string bytes) { return LineRead{LineRead::Line{std::move(bytes)}}; }
inline const LineRead kTooLong{LineRead::TooLong{}};
inline const LineRead kEnd{LineRead::End{}};

/// One read of at most `cap` bytes, running `io` until it is done.
inline LineRead run_read(asio::io_context& io, LineReader& reader, std::size_t cap) {
  std::optional<LineRead> result;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { result = co_await bridge::transport::read_line(reader, cap); },
      asio::detached);
  io.restart();
  io.run();
  EXPECT_TRUE(result.has_value());
  return result.value_or(kEnd);
}

/// Reads until the end of the input or a failure, running `io`.
inline std::vector<LineRead> read_all(asio::io_context& io, LineReader& reader, std::size_t cap) {
  std::vector<LineRead> out;
  for (int guard = 0; guard < 100; ++guard) {
    out.push_back(run_read(io, reader, cap));
    const auto& o = out.back().outcome;
    if (std::holds_alternative<LineRead::End>(o) || std::holds_alternative<LineRead::Failed>(o)) break;
  }
  return out;
}

}  // namespace testing_support
