#include "src/cloud/sign_in_slot.h"

#include <gtest/gtest.h>

#include <thread>

#include "src/core/clock.h"
#include "src/core/runtime.h"

namespace vorn::cloud {
namespace {

using namespace std::chrono_literals;

// Tasks that wait on a clock nobody advances: they end only when aborted.
class SignInSlotTest : public ::testing::Test {
 protected:
  TaskHandle waiting_task() {
    return TaskHandle::spawn(runtime.executor(), clock.sleep_for(std::chrono::hours(1)), "test");
  }
  // Waits (a guard, not a timing) until the task has ended.
  static bool ends(const TaskHandle& task) {
    for (int i = 0; i < 1000 && !task.finished(); ++i) std::this_thread::sleep_for(5ms);
    return task.finished();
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
  TaskHandle task = waiting_task();
  slot.register_task(current, task);
  EXPECT_FALSE(slot.finish(old));
  EXPECT_TRUE(slot.active(current));
  EXPECT_TRUE(slot.finish(current));
  EXPECT_FALSE(slot.active(current));
  EXPECT_FALSE(slot.cancel());
  // The finished attempt's task was released, not aborted.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(task.finished());
  task.abort();
  EXPECT_TRUE(ends(task));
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
