// The manual clock and the runtime, driven without any real waiting.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "src/core/clock.h"
#include "src/core/log.h"
#include "src/core/run_on.h"
#include "src/core/runtime.h"
#include "src/core/timeout.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;

TEST(ManualClock, SleepsCompleteOnlyWhenTimeIsAdvanced) {
  asio::io_context io;
  ManualClock clock;
  std::vector<int> order;
  auto sleeper = [&](Clock::Duration d, int tag) -> asio::awaitable<void> {
    co_await clock.sleep_for(d);
    order.push_back(tag);
  };
  asio::co_spawn(io, sleeper(2s, 2), asio::detached);
  asio::co_spawn(io, sleeper(1s, 1), asio::detached);
  io.poll();
  EXPECT_EQ(clock.sleepers(), 2u);
  clock.advance(999ms);
  io.poll();
  EXPECT_TRUE(order.empty());
  clock.advance(5s);
  io.poll();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(ManualClock, AdvanceMovesWallTimeToo) {
  ManualClock clock;
  auto before = clock.now();
  auto steady = clock.steady_now();
  clock.advance(90s);
  EXPECT_EQ(clock.now() - before, 90s);
  EXPECT_EQ(clock.steady_now() - steady, 90s);
}

TEST(ManualClock, WithinReportsTheWinnerAndCancelsTheLoser) {
  asio::io_context io;
  ManualClock clock;
  std::optional<bool> in_time;
  // Work that waits 5 s against a limit of 2 s: the limit wins, the work's sleep is cancelled.
  auto slow = [&]() -> asio::awaitable<void> { co_await clock.sleep_for(5s); };
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { in_time = co_await within(clock, 2s, slow()); }, asio::detached);
  io.poll();
  EXPECT_EQ(clock.sleepers(), 2u);
  clock.advance(2s);
  io.poll();
  ASSERT_TRUE(in_time.has_value());
  EXPECT_FALSE(*in_time);
  EXPECT_EQ(clock.sleepers(), 0u);

  io.restart();  // poll() stopped the context when it ran out of work
  std::optional<std::optional<int>> value;
  auto quick = [&]() -> asio::awaitable<int> {
    co_await clock.sleep_for(1s);
    co_return 7;
  };
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { value = co_await within(clock, 60s, quick()); }, asio::detached);
  io.poll();
  clock.advance(1s);
  io.poll();
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, 7);
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(ManualClock, DestroyingTheClockEndsPendingSleeps) {
  asio::io_context io;
  std::string outcome;
  {
    ManualClock clock;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          try {
            co_await clock.sleep_for(1h);
            outcome = "woke";
          } catch (const boost::system::system_error& e) {
            outcome = e.code() == asio::error::operation_aborted ? "aborted" : "other";
          }
        },
        asio::detached);
    io.poll();
  }
  io.poll();
  EXPECT_EQ(outcome, "aborted");
}

TEST(Runtime, BlockingRunsOnThePoolAndResumesOnTheWorkers) {
  Runtime runtime(Runtime::Options{2, 2});
  auto result = asio::co_spawn(
      runtime.executor(),
      [&]() -> asio::awaitable<std::pair<bool, int>> {
        auto caller = std::this_thread::get_id();
        std::thread::id pool_thread;
        int v = co_await runtime.blocking([&] {
          pool_thread = std::this_thread::get_id();
          return 41 + 1;
        });
        co_return std::pair{pool_thread != caller, v};
      },
      asio::use_future);
  auto [moved, value] = result.get();
  EXPECT_TRUE(moved);
  EXPECT_EQ(value, 42);
}

TEST(Runtime, BlockingRethrowsInTheCoroutine) {
  Runtime runtime(Runtime::Options{2, 1});
  auto result = asio::co_spawn(
      runtime.executor(),
      [&]() -> asio::awaitable<std::string> {
        try {
          co_await runtime.blocking([] { throw std::runtime_error("disk gone"); });
        } catch (const std::exception& e) {
          co_return e.what();
        }
        co_return "no exception";
      },
      asio::use_future);
  EXPECT_EQ(result.get(), "disk gone");
}

TEST(Runtime, SpawnedFailuresAreLoggedAsOneLine) {
  testing_tools::LogCapture log;
  Runtime runtime(Runtime::Options{2, 1});
  runtime.spawn(
      []() -> asio::awaitable<void> {
        throw std::runtime_error("boom");
        co_return;
      }(),
      "sync");
  EXPECT_TRUE(log.wait_for("task sync: boom"));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"task sync: boom"});
}

TEST(Runtime, ManualSleepsOnWorkerThreads) {
  Runtime runtime(Runtime::Options{2, 1});
  ManualClock clock;
  auto done = asio::co_spawn(
      runtime.executor(),
      [&]() -> asio::awaitable<int> {
        int ticks = 0;
        for (int i = 0; i < 3; ++i) {
          co_await clock.sleep_for(1s);
          ++ticks;
        }
        co_return ticks;
      },
      asio::use_future);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(1s);
  }
  EXPECT_EQ(done.get(), 3);
  runtime.stop(0ms);
}

}  // namespace
}  // namespace vorn

namespace vorn {
namespace {

asio::awaitable<int> sleep_then_one(Clock& clock) {
  co_await clock.sleep_for(std::chrono::microseconds(200));
  co_return 1;
}

// One race; the last to settle fulfils `all`. A named coroutine, not a capturing lambda: its
// parameters live in its own frame, a lambda's captures in a closure that is gone once the
// spawning expression ends.
asio::awaitable<void> settle_one_race(Clock& clock, std::atomic<int>& settled, int races, std::promise<void>& all) {
  auto work = sleep_then_one(clock);
  co_await within(clock, std::chrono::microseconds(200), std::move(work));
  if (++settled == races) all.set_value();
}

// Many races whose two sides end at about the same moment, on the multi-threaded runtime:
// every one must settle (the cancelled side must not race with its own completion).
TEST(Within, SettlesEveryRaceOnTheWorkerThreads) {
  Runtime runtime(Runtime::Options{4, 1});
  SystemClock clock;
  constexpr int kRaces = 300;
  std::atomic<int> settled{0};
  std::promise<void> all;
  for (int i = 0; i < kRaces; ++i) runtime.spawn(settle_one_race(clock, settled, kRaces, all));
  ASSERT_EQ(all.get_future().wait_for(testing_tools::kEventuallyBound), std::future_status::ready)
      << settled << " of " << kRaces;
}

}  // namespace
}  // namespace vorn

namespace vorn {
namespace {

asio::awaitable<int> one_step() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_return 1;
}

// Awaits a child on another strand while a cancellation is on its way.
asio::awaitable<void> await_child(std::atomic<int>& ended) {
  auto child_strand = asio::make_strand(co_await asio::this_coro::executor);
  try {
    co_await run_on(child_strand, one_step());
  } catch (const boost::system::system_error&) {
    // cancelled: as good an end as the value
  }
  ++ended;
}

// A parent's cancellation that arrives while its child on another strand is ending must
// neither reach freed memory (the sanitizer build says) nor keep the parent from ending.
TEST(RunOn, ACancellationMeetingTheChildsEndIsHarmless) {
  Runtime runtime(Runtime::Options{4, 1});
  constexpr int kParents = 2000;
  std::atomic<int> ended{0};
  std::vector<std::shared_ptr<asio::cancellation_signal>> signals;
  for (int i = 0; i < kParents; ++i) {
    auto strand = asio::make_strand(runtime.executor());
    auto signal = std::make_shared<asio::cancellation_signal>();
    signals.push_back(signal);
    asio::co_spawn(strand, await_child(ended), asio::bind_cancellation_slot(signal->slot(), asio::detached));
    asio::post(strand, [signal] { signal->emit(asio::cancellation_type::terminal); });
  }
  testing_tools::eventually([&] { return ended == kParents; });
  EXPECT_EQ(ended, kParents);
  runtime.stop(1s);
}

}  // namespace
}  // namespace vorn
