#include "src/cloud/sign_in_slot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "src/core/clock.h"
#include "src/core/runtime.h"
#include "src/core/task_handle.h"
#include "tests/support/eventually.h"

namespace vorn::cloud {
namespace {

using namespace std::chrono_literals;

// Sleeps an hour of `clock`, then says it slept it whole (an aborted sleep never does).
asio::awaitable<void> sleep_whole_hour(ManualClock& clock, std::shared_ptr<std::atomic<bool>> whole) {
  co_await clock.sleep_for(std::chrono::hours(1));
  *whole = true;
}

// Tasks that wait on a clock nobody advances: they end only when aborted.
class SignInSlotTest : public ::testing::Test {
 protected:
  TaskHandle waiting_task() {
    return TaskHandle::spawn(runtime.executor(), clock.sleep_for(std::chrono::hours(1)), "test");
  }
  static bool ends(const TaskHandle& task) {
    return testing_tools::eventually([&] { return task.finished(); });
  }
  Runtime runtime{Runtime::Options{.workers = 2, .blocking_threads = 1}};
  ManualClock clock;
  SignInSlot slot;
};

TEST_F(SignInSlotTest, NumbersStartAtOneAndAreNeverReused) {
  EXPECT_EQ(slot.begin(), 1u);
  EXPECT_TRUE(slot.cancel());
  EXPECT_EQ(slot.begin(), 2u);
  EXPECT_EQ(slot.begin(), 3u);
  EXPECT_FALSE(slot.active(2));
  EXPECT_TRUE(slot.active(3));
}

TEST_F(SignInSlotTest, CancelAnswersWhetherAnAttemptWasPending) {
  EXPECT_FALSE(slot.cancel());
  uint64_t n = slot.begin();
  // An attempt whose command failed before starting its task stays current.
  EXPECT_TRUE(slot.active(n));
  EXPECT_TRUE(slot.cancel());
  EXPECT_FALSE(slot.cancel());
  EXPECT_FALSE(slot.active(n));
}

TEST_F(SignInSlotTest, BeginAndCancelAbortThePendingTask) {
  uint64_t first = slot.begin();
  TaskHandle first_task = waiting_task();
  slot.register_task(first, first_task);
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_FALSE(first_task.finished());

  uint64_t second = slot.begin();
  EXPECT_TRUE(ends(first_task));
  TaskHandle second_task = waiting_task();
  slot.register_task(second, second_task);
  EXPECT_TRUE(slot.cancel());
  EXPECT_TRUE(ends(second_task));
}

TEST_F(SignInSlotTest, RegisteringForAStaleAttemptAbortsThatTaskAndKeepsTheSlot) {
  uint64_t old = slot.begin();
  uint64_t current = slot.begin();
  TaskHandle late = waiting_task();
  slot.register_task(old, late);
  EXPECT_TRUE(ends(late));
  EXPECT_TRUE(slot.active(current));

  EXPECT_TRUE(slot.cancel());
  TaskHandle after_cancel = waiting_task();
  slot.register_task(current, after_cancel);
  EXPECT_TRUE(ends(after_cancel));
}

TEST_F(SignInSlotTest, FinishOnlyForTheCurrentAttemptAndWithoutAbort) {
  uint64_t old = slot.begin();
  uint64_t current = slot.begin();
  auto whole = std::make_shared<std::atomic<bool>>(false);
  TaskHandle task = TaskHandle::spawn(runtime.executor(), sleep_whole_hour(clock, whole), "test");
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  slot.register_task(current, task);
  EXPECT_FALSE(slot.finish(old));
  EXPECT_TRUE(slot.active(current));
  EXPECT_TRUE(slot.finish(current));
  EXPECT_FALSE(slot.active(current));
  EXPECT_FALSE(slot.cancel());
  // The finished attempt's task was released, not aborted: an abort, delivered before the
  // hour is up, would have cut its sleep.
  clock.advance(std::chrono::hours(1));
  EXPECT_TRUE(ends(task));
  EXPECT_TRUE(whole->load());
}

TEST_F(SignInSlotTest, ATaskThatEndedBeforeItsRegistrationIsUnaffected) {
  uint64_t n = slot.begin();
  TaskHandle quick = TaskHandle::spawn(
      runtime.executor(), []() -> asio::awaitable<void> { co_return; }(), "test");
  ASSERT_TRUE(ends(quick));
  EXPECT_TRUE(slot.finish(n));
  slot.register_task(n, quick);  // aborts a finished task: nothing happens
  EXPECT_FALSE(slot.active(n));
}

}  // namespace
}  // namespace vorn::cloud
