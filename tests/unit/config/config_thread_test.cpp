/*
 * Checks that configuration work runs on a separate thread with a large stack and that its
 * failures come back as values. The tests pass in small callables that record what they saw or
 * throw, then inspect the returned result. The last one builds the real application context the
 * same way.
 */
#include "config/config_thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <limits>
#include <stdexcept>
#include <thread>

namespace vorn {
namespace {

// Reads the calling thread's own attributes through a GNU extension, so it must be called from
// inside the work. A failure gives 0, which cannot equal the expected size.
std::size_t current_stack_size() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  std::size_t size = 0;
  pthread_attr_getstacksize(&attr, &size);
  pthread_attr_destroy(&attr);
  return size;
}

TEST(ConfigThread, RunsTheWorkOnAnotherThreadWithAnEightMebibyteStack) {
  std::size_t stack = 0;
  std::thread::id worker;
  // The locals are captured by reference and read right after the call, so the call must not
  // return before the work has finished.
  auto ran = run_on_config_thread([&] {
    stack = current_stack_size();
    worker = std::this_thread::get_id();
  });
  ASSERT_TRUE(ran.has_value()) << ran.error().message;
  EXPECT_EQ(stack, 8'388'608u);
  EXPECT_NE(worker, std::this_thread::get_id());
}

TEST(ConfigThread, ThrowingWorkIsABuilderFailureWithExitCode101) {
  auto ran = run_on_config_thread([] { throw std::runtime_error("manifest missing"); });
  ASSERT_FALSE(ran.has_value());
  EXPECT_EQ(ran.error().kind, ConfigThreadError::Kind::kBuilderFailed);
  EXPECT_EQ(ran.error().exit_code(), 101);
  EXPECT_EQ(ran.error().message, "the generated application context failed during creation: manifest missing");
  EXPECT_EQ(ran.error().message.find('\n'), std::string::npos);

  // An int carries no what() text, so the message falls back to fixed words.
  auto odd = run_on_config_thread([] { throw 7; });
  ASSERT_FALSE(odd.has_value());
  EXPECT_EQ(odd.error().kind, ConfigThreadError::Kind::kBuilderFailed);
  EXPECT_EQ(odd.error().message, "the generated application context failed during creation: unknown exception");
}

TEST(ConfigThread, ThreadThatCannotBeCreated) {
  bool ran_work = false;
  // No address space holds a stack this large, so the thread cannot be made.
  auto ran = run_on_config_thread([&] { ran_work = true; }, std::numeric_limits<std::size_t>::max() / 2);
  ASSERT_FALSE(ran.has_value());
  EXPECT_FALSE(ran_work);
  EXPECT_EQ(ran.error().kind, ConfigThreadError::Kind::kThreadNotCreated);
  EXPECT_EQ(ran.error().message, "unable to create thread with 8MiB stack");
  // The code must signal failure yet stay distinct from the 101 of a failed builder.
  EXPECT_NE(ran.error().exit_code(), 0);
  EXPECT_NE(ran.error().exit_code(), 101);
}

TEST(ConfigThread, BuildsTheContextAndHandsItBack) {
  auto context = build_app_context_on_config_thread(nullptr);
  ASSERT_TRUE(context.has_value()) << context.error().message;
  ASSERT_NE(*context, nullptr);
  EXPECT_EQ((*context)->config.identifier, kAppIdentifier);
  // Counts distinct command keys, so granting or dropping a command changes this number.
  EXPECT_EQ((*context)->authority.access.allowed.size(), 139u);
}

}  // namespace
}  // namespace vorn
