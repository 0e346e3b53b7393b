#pragma once
// "The earliest of a time limit and an event" for coroutines, on an injectable clock.
// Includes Asio's awaitable operators: include it only in .cpp files that need it.
#include <optional>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "src/core/clock.h"

namespace vorn {

// Runs `work` against a sleep of `limit`; the loser is cancelled. nullopt when the time ran
// out first, else the work's value. Exceptions of the work pass through.
template <typename T>
asio::awaitable<std::optional<T>> within(Clock& clock, Clock::Duration limit, asio::awaitable<T> work) {
  using namespace asio::experimental::awaitable_operators;
  auto winner = co_await (std::move(work) || clock.sleep_for(limit));
  if (winner.index() == 0) co_return std::optional<T>(std::move(std::get<0>(winner)));
  co_return std::nullopt;
}

// The same for work without a value: true when it finished in time.
inline asio::awaitable<bool> within(Clock& clock, Clock::Duration limit, asio::awaitable<void> work) {
  using namespace asio::experimental::awaitable_operators;
  auto winner = co_await (std::move(work) || clock.sleep_for(limit));
  co_return winner.index() == 0;
}

}  // namespace vorn
