#include "src/core/task_handle.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include "src/core/error.h"
#include "src/core/log.h"
#include "src/core/task_group.h"

namespace vorn {

struct TaskHandle::State {
  explicit State(const asio::any_io_executor& executor) : strand(asio::make_strand(executor)) {}
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;  // used on `strand` only
  std::atomic<bool> finished{false};
  std::atomic<bool> aborted{false};
  TaskGroup::Member member;  // released when the task ends
};

namespace {

bool is_cancellation(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

// Emits the cancellation on the task's strand; `state` may be gone by then.
void post_abort(const std::shared_ptr<TaskHandle::State>& state) {
  state->aborted = true;
  asio::post(state->strand, [state] {
    if (!state->finished) state->signal.emit(asio::cancellation_type::terminal);
  });
}

}  // namespace

TaskHandle TaskHandle::spawn(const asio::any_io_executor& executor, asio::awaitable<void> task, std::string area) {
  Logging logging{area + ": ", false};
  return spawn(executor, std::move(task), std::move(area), std::move(logging));
}

TaskHandle TaskHandle::spawn(const asio::any_io_executor& executor, asio::awaitable<void> task, std::string name,
                             Logging logging) {
  auto state = std::make_shared<State>(executor);
  TaskGroup& group = TaskGroup::of(executor);
  // The group's stop holds the state weakly: the state holds the member, which holds the stop.
  std::weak_ptr<State> weak = state;
  state->member = group.enter(std::move(name), [weak] {
    if (auto state = weak.lock()) post_abort(state);
  });
  // A task started while the quit stops the others is stopped as well.
  group.stop_if_stopping(state->member);
  // Started on its strand, where every abort is emitted too: an abort that came before the
  // start is emitted right after it. The completion keeps the state (and so the signal)
  // alive until the task has ended.
  asio::post(state->strand, [state, task = std::move(task), logging = std::move(logging)]() mutable {
    asio::co_spawn(state->strand, std::move(task),
                   asio::bind_cancellation_slot(state->signal.slot(), [state, logging](std::exception_ptr error) {
                     state->finished = true;
                     if (error && (!is_cancellation(error) || (logging.log_cancellation && !state->aborted)))
                       log_error(logging.prefix, exception_text(error));
                     state->member.reset();
                   }));
    if (state->aborted && !state->finished) state->signal.emit(asio::cancellation_type::terminal);
  });
  return TaskHandle(state);
}

void TaskHandle::abort() const {
  auto state = state_.lock();
  if (!state || state->finished) return;
  post_abort(state);
}

bool TaskHandle::finished() const {
  auto state = state_.lock();
  return !state || state->finished;
}

}  // namespace vorn
