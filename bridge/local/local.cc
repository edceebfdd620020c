#include "bridge/local/local.h"

#include <sodium.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <random>

namespace bridge::local {

namespace {

using namespace asio::experimental::awaitable_operators;

// Equal lengths are compared byte for byte without stopping at the first
// difference; unequal lengths are unequal without looking at the bytes (the
// tokens' length is no secret).
bool same_token(std::string_view given, std::string_view expected) {
  if (given.size() != expected.size()) return false;
  if (given.empty()) return true;
  return sodium_memcmp(given.data(), expected.data(), given.size()) == 0;
}

// Rounds of the drain wait that only let other work run before looking
// again; a client that reads at once is seen without a timer.
constexpr int kYieldRounds = 4;
// Then the wait between two looks doubles from the first to the last value.
constexpr auto kFirstPause = std::chrono::microseconds(20);
constexpr auto kLongestPause = std::chrono::milliseconds(10);

// A coin for the streams' choice between two ready sides; not a secret.
bool coin() {
  thread_local std::minstd_rand generator(std::random_device{}());
  return (generator() & 1) != 0;
}

// The read side of a stream's round: bytes read, or the client's end.
template <class Step>
Step read_step(const std::expected<std::size_t, IoError>& read) {
  if (!read || *read == 0) return ReadEnded{};
  return BytesRead{*read};
}

// Races `item_ready` against a read of the client's bytes, the two put in
// random order so that neither side starves the other when both are ready.
// Gives true when the item side won.
template <class ItemReady>
asio::awaitable<std::variant<std::monostate, std::expected<std::size_t, IoError>>> race(
    ItemReady item_ready, transport::LineReader& reader, std::span<char> scratch) {
  if (coin()) {
    auto r = co_await (item_ready() || transport::read_some(reader, scratch));
    if (r.index() == 0) co_return std::monostate{};
    co_return std::move(std::get<1>(r));
  }
  auto r = co_await (transport::read_some(reader, scratch) || item_ready());
  if (r.index() == 1) co_return std::monostate{};
  co_return std::move(std::get<0>(r));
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

asio::awaitable<std::expected<void, IoError>> wait_read_by_peer(Socket& socket) {
  auto pause = std::chrono::duration_cast<std::chrono::steady_clock::duration>(kFirstPause);
  for (int round = 0;; ++round) {
    auto state = platform::unix_socket::output_state(socket);
    if (!state) co_return std::unexpected(std::move(state.error()));
    switch (*state) {
      case platform::unix_socket::Output::Read:
        co_return std::expected<void, IoError>{};
      case platform::unix_socket::Output::Lost:
        co_return std::unexpected(
            platform::io_error(platform::IoKind::UnexpectedEof, "the client went away with a reply unread"));
      case platform::unix_socket::Output::Unread:
        break;
    }
    auto executor = co_await asio::this_coro::executor;
    if (round < kYieldRounds) {
      co_await asio::post(executor, asio::use_awaitable);
      continue;
    }
    asio::steady_timer timer(executor, pause);
    auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(transport::io_error_from_asio(ec));
    pause = std::min<std::chrono::steady_clock::duration>(pause * 2, kLongestPause);
  }
}

asio::awaitable<std::expected<void, IoError>> write_reply(Socket& writer, const protocol::Reply& reply) {
  std::string line = protocol::write_reply(reply);
  line.push_back('\n');
  auto [ec, n] = co_await asio::async_write(writer, asio::buffer(line),
                                            asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(transport::io_error_from_asio(ec));
  co_return co_await wait_read_by_peer(writer);
}

asio::awaitable<WatchStep> select_watch(async::BroadcastReceiver<protocol::BridgeEvent>& events,
                                        transport::LineReader& reader, std::span<char> scratch) {
  for (;;) {
    auto won = co_await race([&] { return events.wait_ready(); }, reader, scratch);
    if (won.index() == 1) co_return read_step<WatchStep>(std::get<1>(won));
    auto item = events.try_receive();
    if (!item) continue;
    if (auto* event = std::get_if<protocol::BridgeEvent>(&*item)) co_return std::move(*event);
    if (auto* lagged = std::get_if<async::Lagged>(&*item)) co_return *lagged;
    co_return async::Closed{};
  }
}

asio::awaitable<LinkStep> select_link(async::QueueReceiver<link::LinkDown>& frames, transport::LineReader& reader,
                                      std::span<char> scratch) {
  for (;;) {
    auto won = co_await race([&] { return frames.wait_ready(); }, reader, scratch);
    if (won.index() == 1) co_return read_step<LinkStep>(std::get<1>(won));
    if (auto frame = frames.try_receive()) co_return std::move(*frame);
    if (frames.closed()) co_return async::Closed{};
  }
}

}  // namespace bridge::local
