#pragma once
// A coroutine started on its own strand that the starter can later ask to stop: the
// runtime's spawn() keeps no handle, the sign-in wait and the meetings' tasks must be
// abortable.
//
// Every task started here is a member of its runtime's TaskGroup until it ends, so the
// quit stops it too (an abort of its own).
//
// abort() asks Asio to cancel the task (terminal cancellation, delivered on the task's
// strand); the task stops at its next suspension point and drops what it owns. abort()
// never waits, does nothing once the task has ended, and may be called from any thread.
// Dropping a handle without abort() only detaches the task, which runs on. A handle keeps
// nothing of its task alive (its strand belongs to the runtime's io_context), so it may
// outlive the runtime.
#include <atomic>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace vorn {

namespace asio = boost::asio;

class TaskHandle {
 public:
  // Starts `task` on a new strand of `executor`. An exception that escapes the task (other
  // than its cancellation) is logged as "{area}: {what}".
  static TaskHandle spawn(const asio::any_io_executor& executor, asio::awaitable<void> task, std::string area);

  // How a failure of the task is logged: "{prefix}{what}". A cancellation is logged only
  // when `log_cancellation` holds and nobody aborted the task.
  struct Logging {
    std::string prefix;
    bool log_cancellation = false;
  };
  // The same with the member's name and the logging given (the runtime's spawn()).
  static TaskHandle spawn(const asio::any_io_executor& executor, asio::awaitable<void> task, std::string name,
                          Logging logging);

  void abort() const;
  bool finished() const;

  struct State;

 private:
  explicit TaskHandle(std::weak_ptr<State> state) : state_(std::move(state)) {}
  std::weak_ptr<State> state_;  // owned by the running task
};

}  // namespace vorn
