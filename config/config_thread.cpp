/*
 * Runs work on a separate thread with a chosen stack size and hands the outcome back as a value.
 * The waiting caller's frame holds a job record that the thread fills in, so the caller must join
 * before it reads the record or returns. The context builder reports a failed build by throwing
 * inside the thread, which puts it on the same path as any other exception.
 */
#include "config/config_thread.h"

#include <pthread.h>

#include <exception>
#include <stdexcept>

namespace vorn {
namespace {

constexpr const char* kThreadNotCreated = "unable to create thread with 8MiB stack";
constexpr const char* kBuildFailedPrefix = "the generated application context failed during creation: ";

// What the thread hands back to the waiting caller. Written by the thread only; the
// caller reads it after pthread_join, which orders the accesses.
struct ThreadJob {
  // Borrowed, not owned: the function outlives the thread because the caller waits in
  // pthread_join.
  const std::function<void()>* work;
  std::string failure;
  bool failed = false;
};

void* thread_main(void* arg) {
  auto* job = static_cast<ThreadJob*>(arg);
  // Nothing may escape the thread's start routine: that would end the process.
  try {
    (*job->work)();
  } catch (const std::exception& e) {
    job->failed = true;
    job->failure = e.what();
  } catch (...) {
    job->failed = true;
    job->failure = "unknown exception";
  }
  return nullptr;
}

ConfigThreadError not_created() { return {ConfigThreadError::Kind::kThreadNotCreated, kThreadNotCreated}; }

}  // namespace

ConfigThreadResult<void> run_on_config_thread(const std::function<void()>& work, std::size_t stack_bytes) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return std::unexpected(not_created());
  ThreadJob job{&work, {}, false};
  pthread_t thread;
  // The && keeps a thread from starting with the default stack when the requested size is refused.
  bool created =
      pthread_attr_setstacksize(&attr, stack_bytes) == 0 && pthread_create(&thread, &attr, thread_main, &job) == 0;
  // A thread already created does not need the attributes any more, and releasing them before the
  // test covers both outcomes.
  pthread_attr_destroy(&attr);
  if (!created) return std::unexpected(not_created());
  pthread_join(thread, nullptr);
  if (job.failed) {
    return std::unexpected(
        ConfigThreadError{ConfigThreadError::Kind::kBuilderFailed, kBuildFailedPrefix + job.failure});
  }
  return {};
}

ConfigThreadResult<std::shared_ptr<const AppContext>> build_app_context_on_config_thread(
    std::shared_ptr<const AssetTable> assets) {
  // Written by the thread through the lambda's reference and read here only after the join.
  std::shared_ptr<const AppContext> context;
  auto ran = run_on_config_thread([&] {
    auto built = build_app_context(std::move(assets));
    if (!built) throw std::runtime_error(built.error());
    context = std::make_shared<const AppContext>(std::move(*built));
  });
  if (!ran) return std::unexpected(ran.error());
  return context;
}

}  // namespace vorn
