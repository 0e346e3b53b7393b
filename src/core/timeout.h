#pragma once
// "The earliest of a time limit and an event" for coroutines, on an injectable clock.
// Includes Asio's awaitable operators: include it only in .cpp files that need it.
#include <optional>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "src/core/clock.h"
#include "src/core/run_on.h"

namespace vorn {

namespace detail {

template <typename T>
asio::awaitable<std::optional<T>> race(Clock& clock, Clock::Duration limit, asio::awaitable<T> work) {
  using namespace asio::experimental::awaitable_operators;
  auto winner = co_await (std::move(work) || clock.sleep_for(limit));
  if (winner.index() == 0) co_return std::optional<T>(std::move(std::get<0>(winner)));
  co_return std::nullopt;
}

inline asio::awaitable<bool> race(Clock& clock, Clock::Duration limit, asio::awaitable<void> work) {
  using namespace asio::experimental::awaitable_operators;
  auto winner = co_await (std::move(work) || clock.sleep_for(limit));
  co_return winner.index() == 0;
}

}  // namespace detail

// Runs `work` against a sleep of `limit`; the loser is cancelled. nullopt when the time ran
// out first, else the work's value. Exceptions of the work pass through.
// Both sides run on a strand of their own: on the multi-threaded runtime the cancellation
// of the loser would otherwise race with the loser itself.
template <typename T>
asio::awaitable<std::optional<T>> within(Clock& clock, Clock::Duration limit, asio::awaitable<T> work) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await run_on(strand, detail::race(clock, limit, std::move(work)));
}

// The same for work without a value: true when it finished in time.
inline asio::awaitable<bool> within(Clock& clock, Clock::Duration limit, asio::awaitable<void> work) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await run_on(strand, detail::race(clock, limit, std::move(work)));
}

}  // namespace vorn
