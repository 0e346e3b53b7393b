#include "src/core/async_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include "src/core/clock.h"
#include "src/core/runtime.h"
#include "tests/support/eventually.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;

struct Order {
  std::mutex mutex;
  std::vector<int> entered;  // guarded by mutex
  int inside = 0;            // guarded by mutex
  int most_inside = 0;       // guarded by mutex
};

// Holds the lock across a sleep on the manual clock, as a check holds it across the feed.
asio::awaitable<void> hold(AsyncMutex& lock, ManualClock& clock, Order& order, int id) {
  AsyncMutex::Guard held = co_await lock.lock();
  {
    std::lock_guard guard(order.mutex);
    order.entered.push_back(id);
    order.most_inside = std::max(order.most_inside, ++order.inside);
  }
  Clock::Duration wait = 1s;
  co_await clock.sleep_for(wait);
  std::lock_guard guard(order.mutex);
  --order.inside;
}

TEST(AsyncMutex, AdmitsOneHolderAtATimeInTheOrderTheyAsked) {
  Runtime runtime(Runtime::Options{4, 1});
  ManualClock clock;
  AsyncMutex lock;
  Order order;
  std::vector<std::future<void>> done;
  // The first takes the lock and sleeps; the others queue in a known order behind it.
  done.push_back(asio::co_spawn(runtime.executor(), hold(lock, clock, order, 0), asio::use_future));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  for (int id = 1; id <= 3; ++id) {
    done.push_back(asio::co_spawn(runtime.executor(), hold(lock, clock, order, id), asio::use_future));
    testing_tools::eventually([&] { return lock.waiting() >= static_cast<std::size_t>(id); });
    ASSERT_EQ(lock.waiting(), static_cast<std::size_t>(id));
  }
  // Each holder sleeps on the clock only while it holds the lock: never two sleepers.
  for (int id = 0; id <= 3; ++id) {
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    EXPECT_EQ(clock.sleepers(), 1u);
    clock.advance(1s);
  }
  for (auto& f : done) f.get();
  EXPECT_EQ(order.entered, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(order.most_inside, 1);
  EXPECT_TRUE(lock.try_lock().holds());
}

TEST(AsyncMutex, TryLockFailsWhileHeldAndAGuardReleasesOnce) {
  AsyncMutex lock;
  AsyncMutex::Guard first = lock.try_lock();
  ASSERT_TRUE(first.holds());
  EXPECT_FALSE(lock.try_lock().holds());
  AsyncMutex::Guard moved = std::move(first);
  EXPECT_FALSE(first.holds());
  moved.release();
  moved.release();
  EXPECT_TRUE(lock.try_lock().holds());
}

}  // namespace
}  // namespace vorn
