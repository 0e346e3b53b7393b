/*
 * Runs a coroutine on a strand of its own and hands back a handle that can ask it to stop. Handle,
 * completion handler and any posted abort share one `State`, so it outlives whichever goes first.
 * An abort travels through the strand to the cancellation signal, and the completion sets
 * `finished`, after which aborts do nothing.
 */
#include "src/cloud/task_handle.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include "src/core/log.h"

namespace vorn::cloud {

struct TaskHandle::State {
  explicit State(const asio::any_io_executor& executor) : strand(asio::make_strand(executor)) {}
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;  // used on `strand` only
  // Atomic because `abort` and `finished` read it from outside the strand.
  std::atomic<bool> finished{false};
};

TaskHandle TaskHandle::spawn(const asio::any_io_executor& executor, asio::awaitable<void> task, std::string area) {
  auto state = std::make_shared<State>(executor);
  // The completion keeps the state (and so the signal) alive until the task has ended.
  asio::co_spawn(state->strand, std::move(task),
                 asio::bind_cancellation_slot(state->signal.slot(), [state, area](std::exception_ptr error) {
                   state->finished = true;
                   if (!error) return;
                   try {
                     std::rethrow_exception(error);
                   } catch (const boost::system::system_error& e) {
                     // An aborted operation is the expected end after `abort`, so it is not
                     // logged.
                     if (e.code() != asio::error::operation_aborted) log_error(area + ": ", e.what());
                   } catch (const std::exception& e) {
                     log_error(area + ": ", e.what());
                   }
                 }));
  return TaskHandle(std::move(state));
}

void TaskHandle::abort() const {
  if (!state_ || state_->finished) return;
  // The signal may not be emitted while the strand runs the task, so the emit is queued there. The
  // task can end before its turn comes, hence the second look at `finished`.
  asio::post(state_->strand, [state = state_] {
    if (!state->finished) state->signal.emit(asio::cancellation_type::terminal);
  });
}

bool TaskHandle::finished() const { return !state_ || state_->finished; }

}  // namespace vorn::cloud
