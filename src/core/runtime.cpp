/*
 * Runs coroutines on an io_context served by worker threads and sends blocking functions to a
 * separate pool. A blocking call suspends its coroutine, runs on the pool and resumes through the
 * coroutine's own executor, carrying any exception back. Shutdown goes in steps: the tasks are
 * asked to stop, the work guard is dropped, the workers get a grace period to run dry, then the
 * loop is stopped and the threads are joined.
 */
#include "src/core/runtime.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <pthread.h>

#include <fmt/format.h>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "src/core/error.h"
#include "src/core/log.h"
#include "src/core/task_group.h"
#include "src/core/task_handle.h"

namespace vorn {

namespace {

// hardware_concurrency() may return 0 when the count is unknown; the lower bound covers that as
// well.
std::size_t default_threads() { return std::max<std::size_t>(2, std::thread::hardware_concurrency()); }

}  // namespace

struct Runtime::Impl {
  explicit Impl(Options options)
      : work(asio::make_work_guard(io)),
        pool(options.blocking_threads ? options.blocking_threads : default_threads()) {}

  void run_worker() {
    pthread_setname_np(pthread_self(), "vorn-worker");
    // An exception from a handler leaves io.run() but does not stop the context, so the worker
    // simply enters it again. A normal return means the loop was stopped or ran out of work.
    for (;;) {
      try {
        io.run();
        break;
      } catch (const std::exception& e) {
        log_line(fmt::format("runtime: handler failed: {}", e.what()));
      }
    }
    // Counted under the mutex so that stop(), waiting on the same mutex, cannot miss the last
    // wake-up.
    std::lock_guard lock(mutex);
    ++finished;
    done.notify_all();
  }

  asio::io_context io;  // declared first: destroyed after the pool that may hold its handlers
  // Keeps io.run() from returning while nothing is queued; optional so that stop() can drop it
  // early.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  asio::thread_pool pool;
  std::vector<std::thread> threads;
  std::mutex mutex;
  std::condition_variable done;
  std::size_t finished = 0;  // guarded by mutex
  bool stopped = false;      // guarded by mutex
};

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options) : impl_(std::make_unique<Impl>(options)) {
  std::size_t workers = options.workers ? options.workers : default_threads();
  for (std::size_t i = 0; i < workers; ++i) impl_->threads.emplace_back([this] { impl_->run_worker(); });
}

Runtime::~Runtime() { stop(); }

asio::any_io_executor Runtime::executor() const { return impl_->io.get_executor(); }

asio::any_io_executor Runtime::blocking_executor() const { return impl_->pool.get_executor(); }

void Runtime::spawn(asio::awaitable<void> task, std::string name) {
  TaskHandle::Logging logging{name.empty() ? std::string("task: ") : fmt::format("task {}: ", name), true};
  // Set only after the log prefix was built, so an unnamed task logs as "task: " and not "task
  // task: ".
  if (name.empty()) name = "task";
  (void)TaskHandle::spawn(executor(), std::move(task), std::move(name), std::move(logging));
}

TaskGroup& Runtime::tasks() const { return TaskGroup::of(executor()); }

// `fn` and `error` live in this coroutine's frame and are passed by reference. That holds because
// the frame stays suspended until the pool function has finished with both and handed the handler
// back.
asio::awaitable<void> Runtime::run_blocking(std::function<void()> fn) {
  std::exception_ptr error;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this, &fn, &error](auto handler) {
        asio::post(impl_->pool, [&fn, &error, h = std::move(handler)]() mutable {
          try {
            fn();
          } catch (...) {
            error = std::current_exception();
          }
          // Back to the coroutine's own executor (never inline on the pool).
          auto ex = asio::get_associated_executor(h);
          asio::dispatch(ex, std::move(h));
        });
      },
      asio::use_awaitable);
  if (error) std::rethrow_exception(error);
}

void Runtime::stop(std::chrono::milliseconds grace) {
  {
    std::unique_lock lock(impl_->mutex);
    if (impl_->stopped) return;
    impl_->stopped = true;
    tasks().stop_all();
    // Graceful: no new work keeps the loop alive; running tasks may end within `grace`.
    impl_->work.reset();
    // The wait releases the mutex, which the workers need to count themselves out. It ends early
    // once all have left.
    impl_->done.wait_for(lock, grace, [&] { return impl_->finished == impl_->threads.size(); });
  }
  // Forces out the workers still in the loop after the grace period; handlers still queued are not
  // run by them.
  impl_->io.stop();
  for (auto& t : impl_->threads) {
    if (t.joinable()) t.join();
  }
  // Functions queued but not yet started are dropped, and the coroutines waiting for them are not
  // resumed.
  impl_->pool.stop();
  impl_->pool.join();
}

}  // namespace vorn
