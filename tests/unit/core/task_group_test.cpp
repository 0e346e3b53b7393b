// The runtime's task group: what the quit stops, what it waits for and for how long, on a
// manual clock (no real waiting decides an outcome).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "src/core/clock.h"
#include "src/core/runtime.h"
#include "src/core/task_group.h"
#include "src/core/task_handle.h"
#include "tests/support/eventually.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using testing_tools::eventually;

constexpr auto kGrace = 5s;
constexpr auto kBound = 2s;
constexpr auto kGuard = testing_tools::kEventuallyBound;  // a hung test fails, no outcome hangs on it

// Sleeps until cancelled; `ended` counts the ends.
asio::awaitable<void> sleep_for_ever(Clock& clock, std::shared_ptr<std::atomic<int>> ended) {
  struct Count {
    std::shared_ptr<std::atomic<int>> ended;
    ~Count() { ++*ended; }
  } count{ended};
  co_await clock.sleep_for(std::chrono::hours(24 * 365));
}

// A thread that returns once its stop is called (or `release` is set).
struct StoppableThread {
  std::promise<void> stop;
  std::shared_future<void> stopped = stop.get_future().share();
};

class TaskGroupTest : public ::testing::Test {
 protected:
  std::future<TaskGroup::Report> close() {
    return asio::co_spawn(runtime.executor(), group().close(clock, kGrace, kBound), asio::use_future);
  }
  static bool ready(std::future<TaskGroup::Report>& f) { return f.wait_for(0s) == std::future_status::ready; }
  // Quits once `sleepers` sleep (the quit's own wait among them) and moves the clock up to
  // `limit`: the quit ends exactly when the limit is reached.
  TaskGroup::Report close_at(std::size_t sleepers, Clock::Duration limit) {
    auto report = close();
    EXPECT_TRUE(clock.wait_for_sleepers(sleepers, kGuard));
    clock.advance(limit - 1ms);
    EXPECT_FALSE(ready(report));
    clock.advance(1ms);
    EXPECT_EQ(report.wait_for(kGuard), std::future_status::ready);
    return report.get();
  }
  TaskGroup& group() { return runtime.tasks(); }

  ManualClock clock;
  Runtime runtime{Runtime::Options{2, 1}};
  std::shared_ptr<std::atomic<int>> ended = std::make_shared<std::atomic<int>>(0);
};

TEST_F(TaskGroupTest, TheQuitStopsEveryKindOfMemberAndWaitsForEach) {
  runtime.spawn(sleep_for_ever(clock, ended), "loop");
  TaskHandle handle = TaskHandle::spawn(runtime.executor(), sleep_for_ever(clock, ended), "channel");
  auto thread = std::make_shared<StoppableThread>();
  group().start_thread(
      "reader", [thread] { thread->stopped.wait(); }, [thread] { thread->stop.set_value(); });
  ASSERT_TRUE(clock.wait_for_sleepers(2, kGuard));

  auto report = close();
  ASSERT_EQ(report.wait_for(kGuard), std::future_status::ready) << "the quit did not end without the clock";
  TaskGroup::Report r = report.get();
  EXPECT_TRUE(r.holds_ended);
  EXPECT_EQ(r.stopped, (std::vector<std::string>{"loop", "channel", "reader"}));
  EXPECT_TRUE(r.left.empty());
  EXPECT_EQ(ended->load(), 2);
  EXPECT_TRUE(handle.finished());
  EXPECT_TRUE(group().running().empty());
}

TEST_F(TaskGroupTest, AHoldKeepsEveryTaskRunningUntilItEnds) {
  runtime.spawn(sleep_for_ever(clock, ended), "loop");
  auto hold = std::make_unique<TaskGroup::Hold>(group().hold());
  ASSERT_TRUE(clock.wait_for_sleepers(1, kGuard));
  auto report = close();
  // The quit's grace sleep joins the task's.
  ASSERT_TRUE(clock.wait_for_sleepers(2, kGuard));
  EXPECT_FALSE(ready(report));
  EXPECT_EQ(ended->load(), 0);
  EXPECT_FALSE(group().stopping());

  hold.reset();  // the recording is written
  ASSERT_EQ(report.wait_for(kGuard), std::future_status::ready);
  TaskGroup::Report r = report.get();
  EXPECT_TRUE(r.holds_ended);
  EXPECT_EQ(r.stopped, std::vector<std::string>{"loop"});
  EXPECT_EQ(ended->load(), 1);
}

TEST_F(TaskGroupTest, AHoldThatOutlastsTheGraceIsCutWithTheRest) {
  runtime.spawn(sleep_for_ever(clock, ended), "loop");
  TaskGroup::Hold hold = group().hold();
  ASSERT_TRUE(clock.wait_for_sleepers(1, kGuard));
  // The task's sleep and the grace's.
  TaskGroup::Report r = close_at(2, kGrace);
  EXPECT_FALSE(r.holds_ended);
  EXPECT_EQ(r.stopped, std::vector<std::string>{"loop"});
  EXPECT_TRUE(r.left.empty());
}

TEST_F(TaskGroupTest, AMemberThatIgnoresItsStopIsLeftAfterTheBound) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  group().start_thread(
      "stubborn", [released] { released.wait(); }, [] {});
  // Only the bound's sleep: no grace is spent without holds.
  TaskGroup::Report r = close_at(1, kBound);
  EXPECT_EQ(r.stopped, std::vector<std::string>{"stubborn"});
  EXPECT_EQ(r.left, std::vector<std::string>{"stubborn"});
  release.set_value();
}

TEST_F(TaskGroupTest, WorkThatStartsDuringTheQuitIsStoppedAtOnce) {
  ASSERT_EQ(close().wait_for(kGuard), std::future_status::ready);
  ASSERT_TRUE(group().stopping());
  runtime.spawn(sleep_for_ever(clock, ended), "late");
  TaskHandle handle = TaskHandle::spawn(runtime.executor(), sleep_for_ever(clock, ended), "late-handle");
  auto thread = std::make_shared<StoppableThread>();
  group().start_thread(
      "late-thread", [thread] { thread->stopped.wait(); }, [thread] { thread->stop.set_value(); });
  EXPECT_EQ(thread->stopped.wait_for(kGuard), std::future_status::ready);
  EXPECT_TRUE(eventually([&] { return ended->load() == 2; }));
  // The frame goes before the completion handler marks the handle finished.
  EXPECT_TRUE(eventually([&] { return handle.finished(); }));
}

TEST_F(TaskGroupTest, TheRuntimesStopEndsTasksThatWouldRunForEver) {
  runtime.spawn(sleep_for_ever(clock, ended), "loop");
  ASSERT_TRUE(clock.wait_for_sleepers(1, kGuard));
  runtime.stop(kGuard);
  EXPECT_EQ(ended->load(), 1);
}

// Counts down `gone` when its last copy is destroyed: a capture that shows when its owner
// let it go (std::function copies and moves what it holds).
struct Gone {
  explicit Gone(const std::shared_ptr<std::atomic<int>>& gone)
      : token(new int, [gone](int* p) {
          delete p;
          --*gone;
        }) {}
  std::shared_ptr<int> token;
};

// Runs `work` on a thread of its own and waits for it up to the guard: a deadlock in it ends
// the whole test program (the threads stuck in it hold locks nothing else could release).
void within_guard(const char* what, std::function<void()> work) {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  std::thread([work = std::move(work), done] {
    work();
    done->set_value();
  }).detach();
  if (finished.wait_for(kGuard) == std::future_status::ready) return;
  ADD_FAILURE() << what << " did not end: a deadlock";
  std::_Exit(1);
}

TEST_F(TaskGroupTest, ThreadsThatEndWhileOthersStartNeverDeadlockTheGroup) {
  // Each start joins the threads that ended before it while those may be taking their last
  // step; in a loop this meets a thread in that step within a few dozen starts.
  constexpr int kStarts = 300;
  auto ran = std::make_shared<std::atomic<int>>(0);
  within_guard("starting threads in a loop", [&] {
    for (int i = 0; i < kStarts; ++i)
      group().start_thread(
          "short", [ran] { ++*ran; }, [] {});
  });
  within_guard("the quit", [&] {
    TaskGroup::Report r = close().get();
    EXPECT_TRUE(r.left.empty());
  });
  EXPECT_EQ(ran->load(), kStarts);
  EXPECT_TRUE(group().running().empty());
}

TEST_F(TaskGroupTest, TasksThreadsAndHoldsFromManyThreadsAtOnceEndCleanly) {
  // Starters on threads of their own enter tasks, threads and holds while the quit runs, as
  // the program's windows, readers and recordings do around a quit.
  constexpr int kStarters = 4;
  constexpr int kEach = 100;
  auto ran = std::make_shared<std::atomic<int>>(0);
  std::vector<std::thread> starters;
  std::promise<void> go;
  std::shared_future<void> going = go.get_future().share();
  for (int s = 0; s < kStarters; ++s) {
    starters.emplace_back([&, going] {
      going.wait();
      for (int i = 0; i < kEach; ++i) {
        group().start_thread(
            "short", [ran] { ++*ran; }, [] {});
        runtime.spawn(sleep_for_ever(clock, ended), "sleeper");
        TaskGroup::Hold hold = group().hold();
      }
    });
  }
  go.set_value();
  auto report = close();
  within_guard("the starters", [&] {
    for (auto& t : starters) t.join();
  });
  // Whatever entered after the stop was stopped as it started.
  ASSERT_EQ(report.wait_for(kGuard), std::future_status::ready);
  EXPECT_TRUE(eventually([&] { return group().running().empty(); }));
  EXPECT_EQ(ran->load(), kStarters * kEach);
  EXPECT_EQ(ended->load(), kStarters * kEach);
}

TEST(TaskGroupLifetimeTest, AThreadGivenUpAtTheEndEndsWithoutTouchingTheGoneGroup) {
  auto gone = std::make_shared<std::atomic<int>>(2);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  {
    // A bare context: nothing asks the thread to stop, so its stop stays with its member.
    asio::io_context context;
    TaskGroup::of(context.get_executor())
        .start_thread(
            "stubborn", [released, body = Gone(gone)] { released.wait(); }, [stop = Gone(gone)] {});
  }  // the group goes, the thread runs on
  release.set_value();
  // The body's captures go before the thread leaves, its stop as it leaves: both gone, the
  // leave has happened (under AddressSanitizer, on memory that must still be there).
  EXPECT_TRUE(eventually([&] { return gone->load() == 0; }));
}

}  // namespace
}  // namespace vorn
