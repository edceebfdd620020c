#include "bridge/local/local.h"

#include <sodium.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <optional>

#include "bridge/async/take_one.h"

namespace bridge::local {

namespace {

// Equal lengths are compared byte for byte without stopping at the first
// difference; unequal lengths are unequal without looking at the bytes (the
// tokens' length is no secret).
bool same_token(std::string_view given, std::string_view expected) {
  if (given.size() != expected.size()) return false;
  if (given.empty()) return true;
  return sodium_memcmp(given.data(), expected.data(), given.size()) == 0;
}

// The read side of a stream's round: bytes read, or the client's end.
template <class Step>
Step read_step(const std::expected<std::size_t, IoError>& read) {
  if (!read || *read == 0) return ReadEnded{};
  return BytesRead{*read};
}

// The client's side of a stream: only raced, never looked at, since a read
// that loses its race before completing loses no byte.
template <class Step>
auto client_bytes(transport::LineReader& reader, std::span<char> scratch) {
  return async::Source{async::WaitOnly{}, [&reader, scratch]() -> asio::awaitable<Step> {
                         co_return read_step<Step>(co_await transport::read_some(reader, scratch));
                       }};
}

}  // namespace

std::optional<protocol::Role> role_for_token(std::string_view line, std::string_view session_token,
                                             std::string_view control_token) {
  auto hello = protocol::parse_hello(line);
  if (!hello) return std::nullopt;
  if (same_token(hello->token, session_token)) return protocol::Role::Session;
  if (same_token(hello->token, control_token)) return protocol::Role::Control;
  return std::nullopt;
}

asio::awaitable<std::expected<void, IoError>> write_reply(Socket& writer, const protocol::Reply& reply) {
  std::string line = protocol::write_reply(reply);
  line.push_back('\n');
  auto [ec, n] = co_await asio::async_write(writer, asio::buffer(line),
                                            asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(transport::io_error_from_asio(ec));
  co_return co_await platform::local::wait_read_by_peer(writer);
}

asio::awaitable<WatchStep> select_watch(async::BroadcastReceiver<protocol::BridgeEvent>& events,
                                        transport::LineReader& reader, std::span<char> scratch) {
  auto take_event = [&]() -> std::optional<WatchStep> {
    auto item = events.try_receive();
    if (!item) return std::nullopt;
    return std::visit([](auto&& v) { return WatchStep(std::move(v)); }, std::move(*item));
  };
  co_return co_await async::take_one_of<WatchStep>(async::Source{take_event, [&] { return events.wait_ready(); }},
                                                   client_bytes<WatchStep>(reader, scratch), async::fair_coin);
}

asio::awaitable<LinkStep> select_link(async::QueueReceiver<link::LinkDown>& frames, transport::LineReader& reader,
                                      std::span<char> scratch) {
  auto take_frame = [&]() -> std::optional<LinkStep> {
    if (auto frame = frames.try_receive()) return LinkStep(std::move(*frame));
    if (frames.closed()) return LinkStep(async::Closed{});
    return std::nullopt;
  };
  co_return co_await async::take_one_of<LinkStep>(async::Source{take_frame, [&] { return frames.wait_ready(); }},
                                                  client_bytes<LinkStep>(reader, scratch), async::fair_coin);
}

}  // namespace bridge::local
