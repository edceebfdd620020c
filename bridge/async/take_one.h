#pragma once
// Taking the next item of whichever of two sources has one, fairly.
//
// Every loop that serves two sources (events and a timer, events and a
// client's bytes, lines and a tick) takes its next item here. A coin decides,
// each round, which source goes first, so that when both are ready each is
// taken first with even chance and neither starves the other. Only the item
// returned is taken: the other source keeps its own for the next round.

#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <optional>
#include <random>
#include <type_traits>
#include <utility>
#include <variant>

namespace bridge::async {

/// The `take` of a source that cannot be looked at without waiting (a read
/// of a socket): it is only ever raced.
struct WaitOnly {};

/// One source of `take_one_of`.
///
/// `take()` takes the item the source holds now and gives it (an optional of
/// the item type), or gives nothing; or it is `WaitOnly`.
///
/// `wait()` gives an awaitable that completes when the source may have an
/// item. An `awaitable<void>` only learns readiness and takes nothing, so it
/// may lose a race without losing anything; `take` then takes. An awaitable
/// of the item type gives the item itself, which suits a read that, while
/// it has not completed, can be abandoned without losing a byte.
template <class Take, class Wait>
struct Source {
  Take take;
  Wait wait;
};
template <class Take, class Wait>
Source(Take, Wait) -> Source<Take, Wait>;

/// A coin for the choice between two ready sources; not a secret.
inline bool fair_coin() {
  thread_local std::minstd_rand generator(std::random_device{}());
  return (generator() & 1U) != 0;
}

namespace detail {

template <class T, class S>
std::optional<T> take_now(S& source) {
  if constexpr (std::is_same_v<std::decay_t<decltype(source.take)>, WaitOnly>) {
    return std::nullopt;
  } else {
    return source.take();
  }
}

template <class S>
constexpr bool can_take(const S& source) {
  return !std::is_same_v<std::decay_t<decltype(source.take)>, WaitOnly>;
}

// The wait of one side of the race: the item, when its wait gives it, or
// nothing when it only learnt readiness. (Results that are variants
// themselves would be merged by `||` into one flat variant.)
template <class T, class S>
asio::awaitable<std::optional<T>> wait_on(S& source) {
  using Awaited = decltype(source.wait());
  if constexpr (std::is_same_v<Awaited, asio::awaitable<void>>) {
    co_await source.wait();
    co_return std::nullopt;
  } else {
    co_return T(co_await source.wait());
  }
}

// Takes what the two hold now, `first` first, and then races their waits in
// the same order: an awaitable that is ready at once wins over one started
// after it. Looking stops at a source that can only be waited for, so that it
// keeps its chance against the other in the race.
template <class T, class First, class Second>
asio::awaitable<std::optional<T>> round(First& first, Second& second) {
  using namespace asio::experimental::awaitable_operators;
  if (!can_take(first)) {
    // Nothing is looked at: both are raced.
  } else if (auto item = take_now<T>(first)) {
    co_return item;
  } else if (can_take(second)) {
    if (auto other = take_now<T>(second)) co_return other;
  }
  auto won = co_await (wait_on<T>(first) || wait_on<T>(second));
  if (won.index() == 0) {
    if (auto& item = std::get<0>(won)) co_return std::move(item);
    co_return take_now<T>(first);
  }
  if (auto& item = std::get<1>(won)) co_return std::move(item);
  co_return take_now<T>(second);
}

}  // namespace detail

/// Gives the next item of `a` or `b`, whichever has one first; when both
/// have, `a_first()` (a fair coin, drawn every round) decides. It races two
/// waits, so it must run on a strand.
template <class T, class TakeA, class WaitA, class TakeB, class WaitB, class Coin>
asio::awaitable<T> take_one_of(Source<TakeA, WaitA> a, Source<TakeB, WaitB> b, Coin a_first) {
  for (;;) {
    // (Two statements: g++ 12 mishandles co_await inside a conditional.)
    std::optional<T> item;
    if (a_first()) {
      item = co_await detail::round<T>(a, b);
    } else {
      item = co_await detail::round<T>(b, a);
    }
    if (item) co_return std::move(*item);
  }
}

}  // namespace bridge::async
