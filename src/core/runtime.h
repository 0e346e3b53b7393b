#pragma once
// The asynchronous task runtime: an io_context run by worker threads for coroutines, and a
// thread pool for blocking file work and hashing.
//
// Workers start in the constructor and run until stop() (or the destructor). Tasks are
// C++20 coroutines (asio::awaitable); spawn() starts one that nobody awaits, blocking()
// moves a function to the pool and resumes the coroutine on the runtime afterwards. Every
// task spawned here is a member of the runtime's TaskGroup (tasks()) until it ends, which is
// how the quit stops them.
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace vorn {

namespace asio = boost::asio;

class TaskGroup;

class Runtime {
 public:
  struct Options {
    std::size_t workers = 0;           // 0: hardware concurrency, at least 2
    std::size_t blocking_threads = 0;  // 0: the same number
  };

  Runtime();
  explicit Runtime(Options options);
  ~Runtime();  // stop()
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Executor of the worker threads (coroutines, timers, sockets).
  asio::any_io_executor executor() const;
  // Executor of the blocking pool.
  asio::any_io_executor blocking_executor() const;

  // Starts `task` on a strand of its own, a member of tasks() named `name` (or "task"). An
  // exception that escapes it is logged as one line ("task {name}: {what}", or
  // "task: {what}") and goes no further; so is its cancellation, unless the group stopped
  // it. Any thread.
  void spawn(asio::awaitable<void> task, std::string name = {});

  // Every task and thread that belongs to this runtime (see task_group.h).
  TaskGroup& tasks() const;

  // Runs `fn` on the blocking pool and resumes the calling coroutine on its own executor
  // with fn's result; an exception of fn is rethrown in the coroutine.
  template <typename F>
  auto blocking(F fn) -> asio::awaitable<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
      co_await run_blocking([&fn] { fn(); });
    } else {
      std::optional<R> out;
      co_await run_blocking([&fn, &out] { out.emplace(fn()); });
      co_return std::move(*out);
    }
  }

  // Asks every member of tasks() to stop and lets them end for up to `grace`, then stops
  // the loop and joins every thread (blocking functions already running are waited for).
  // Idempotent; not from a worker thread of this runtime.
  void stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

  struct Impl;

 private:
  asio::awaitable<void> run_blocking(std::function<void()> fn);

  std::unique_ptr<Impl> impl_;
};

}  // namespace vorn
