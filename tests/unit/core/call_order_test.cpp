/*
 * Checks that CallOrder grants turns in the order of take(), even with several worker threads:
 * each spawned task owns a Place, awaits its turn and appends its id to a shared Log that the test
 * thread polls.
 */
#include "src/core/call_order.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <vector>

#include "src/core/runtime.h"
#include "tests/support/eventually.h"

namespace vorn {
namespace {

struct Log {
  std::mutex mutex;
  std::vector<int> ran;  // guarded by mutex
  size_t size() {
    std::lock_guard lock(mutex);
    return ran.size();
  }
};

// Taking the place by value keeps it in the coroutine's frame until the id is logged.
asio::awaitable<void> in_turn(CallOrder::Place place, Log& log, int id) {
  co_await place.turn();
  std::lock_guard lock(log.mutex);
  log.ran.push_back(id);
}

// The places decide the order, not the order in which the tasks come to run.
TEST(CallOrder, TurnsComeInTheOrderThePlacesWereTaken) {
  Runtime runtime(Runtime::Options{4, 1});
  CallOrder order;
  Log log;
  std::vector<CallOrder::Place> places;
  for (int i = 0; i < 50; ++i) places.push_back(order.take());
  // Spawned from 49 down to 0, so start order alone would not give the expected ascending ids.
  for (int i = 49; i >= 0; --i) runtime.spawn(in_turn(std::move(places[i]), log, i));
  ASSERT_TRUE(testing_tools::eventually([&] { return log.size() == 50; }));
  std::lock_guard lock(log.mutex);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(log.ran[i], i);
}

TEST(CallOrder, APlaceDroppedBeforeItsTurnHandsItOnOnlyAfterTheOneBeforeIt) {
  Runtime runtime(Runtime::Options{2, 1});
  CallOrder order;
  Log log;
  CallOrder::Place first = order.take();
  std::optional<CallOrder::Place> dropped(order.take());
  runtime.spawn(in_turn(order.take(), log, 3));
  dropped.reset();
  EXPECT_EQ(log.size(), 0u);  // the first place is still held
  // The turn now passes through the dropped second place to the task logging 3.
  first.leave();
  ASSERT_TRUE(testing_tools::eventually([&] { return log.size() == 1; }));
}

}  // namespace
}  // namespace vorn
