#include "src/core/task_group.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "src/core/timeout.h"

namespace vorn {

asio::execution_context::id TaskGroup::id;

// The close() that waits now: a timer that never expires by itself, moved into the past
// to wake the waiting coroutine. Used on that coroutine's executor only.
class TaskGroup::Waiter {
 public:
  explicit Waiter(const asio::any_io_executor& executor) : executor_(executor), timer_(executor) {}
  void wake(std::shared_ptr<Waiter> self) {
    asio::post(executor_, [self = std::move(self)] { self->timer_.expires_at(asio::steady_timer::time_point::min()); });
  }
  void arm() { timer_.expires_at(asio::steady_timer::time_point::max()); }
  asio::steady_timer& timer() { return timer_; }

 private:
  asio::any_io_executor executor_;
  asio::steady_timer timer_;
};

// What the group's members and holds share with it. A thread the group gave up keeps it
// alive through its Member after the group is gone, so its leave() never touches freed memory.
struct TaskGroup::State {
  struct Entry {
    std::string name;
    std::function<void()> stop;  // emptied once called
  };

  void leave(uint64_t id) {
    std::lock_guard lock(mutex);
    members.erase(id);
    wake();
  }
  void release_hold() {
    std::lock_guard lock(mutex);
    --holds;
    wake();
  }
  // Under mutex: the waiter is only posted to while its close() waits, and the group drops
  // it (under the same lock) before its context goes.
  void wake() {
    if (waiter) waiter->wake(waiter);
  }
  void stop_if_stopping(uint64_t id) {
    std::function<void()> stop;
    {
      std::lock_guard lock(mutex);
      if (!stopping) return;
      auto it = members.find(id);
      if (it == members.end()) return;
      stop = std::exchange(it->second.stop, nullptr);
    }
    if (stop) stop();
  }
  bool no_holds() const { return holds == 0; }         // under mutex
  bool no_members() const { return members.empty(); }  // under mutex

  mutable std::mutex mutex;
  std::map<uint64_t, Entry> members;  // guarded by mutex
  uint64_t next_id = 1;               // guarded by mutex
  std::size_t holds = 0;              // guarded by mutex
  bool stopping = false;              // guarded by mutex
  std::shared_ptr<Waiter> waiter;     // guarded by mutex; the close() waiting now
};

TaskGroup::TaskGroup(asio::execution_context& context)
    : asio::execution_context::service(context), state_(std::make_shared<State>()) {}

TaskGroup::~TaskGroup() { reap_threads(true); }

TaskGroup& TaskGroup::of(const asio::any_io_executor& executor) {
  return asio::use_service<TaskGroup>(asio::query(executor, asio::execution::context));
}

TaskGroup::Member::Member(Member&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

TaskGroup::Member& TaskGroup::Member::operator=(Member&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void TaskGroup::Member::reset() {
  // Moved out first: when this is the last owner, the state goes after leave() has unlocked.
  if (auto state = std::move(state_)) state->leave(id_);
}

TaskGroup::Hold& TaskGroup::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
  }
  return *this;
}

void TaskGroup::Hold::reset() {
  if (auto state = std::move(state_)) state->release_hold();
}

TaskGroup::Member TaskGroup::enter(std::string name, std::function<void()> stop) {
  std::lock_guard lock(state_->mutex);
  uint64_t id = state_->next_id++;
  state_->members.emplace(id, State::Entry{std::move(name), std::move(stop)});
  return Member(state_, id);
}

void TaskGroup::stop_if_stopping(const Member& member) { state_->stop_if_stopping(member.id_); }

bool TaskGroup::stopping() const {
  std::lock_guard lock(state_->mutex);
  return state_->stopping;
}

TaskGroup::Hold TaskGroup::hold() {
  std::lock_guard lock(state_->mutex);
  ++state_->holds;
  return Hold(state_);
}

void TaskGroup::start_thread(std::string name, std::function<void()> body, std::function<void()> stop) {
  Member member = enter(std::move(name), std::move(stop));
  uint64_t id = member.id_;
  std::thread thread([body = std::move(body), member = std::move(member)]() mutable {
    body();
    body = nullptr;  // its captures go while it still counts as running
    member.reset();  // the last step: after it the thread only returns
  });
  adopt_thread(std::move(thread), id);
  state_->stop_if_stopping(id);
}

void TaskGroup::adopt_thread(std::thread thread, uint64_t member_id) {
  {
    std::lock_guard lock(state_->mutex);
    threads_.push_back(Thread{std::move(thread), member_id});
  }
  reap_threads(false);
}

void TaskGroup::reap_threads(bool all) {
  std::vector<std::thread> left;
  std::vector<std::thread> running;
  {
    // Taken out under the lock, joined after it: a thread's own last step takes the lock.
    std::lock_guard lock(state_->mutex);
    std::erase_if(threads_, [&](Thread& t) {
      if (!state_->members.contains(t.id)) {
        left.push_back(std::move(t.thread));
        return true;
      }
      if (!all) return false;
      running.push_back(std::move(t.thread));
      return true;
    });
  }
  for (auto& t : left) t.join();
  // Still running as the context goes: nobody can wait for it; it holds the state it needs.
  for (auto& t : running) t.detach();
}

std::vector<std::string> TaskGroup::stop_all() {
  std::vector<std::string> names;
  std::vector<std::function<void()>> stops;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    for (auto& [id, entry] : state_->members) {
      names.push_back(entry.name);
      if (entry.stop) stops.push_back(std::exchange(entry.stop, nullptr));
    }
  }
  for (auto& stop : stops) stop();
  return names;
}

std::vector<std::string> TaskGroup::running() const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::string> names;
  for (const auto& [id, entry] : state_->members) names.push_back(entry.name);
  return names;
}

asio::awaitable<void> TaskGroup::until(bool (State::*done)() const) {
  auto executor = co_await asio::this_coro::executor;
  auto waiter = std::make_shared<Waiter>(executor);
  for (;;) {
    {
      // Looked at under the lock: a change made after the look wakes the waiter it armed.
      std::lock_guard lock(state_->mutex);
      waiter->arm();
      if ((state_.get()->*done)()) co_return;
      state_->waiter = waiter;
    }
    auto token = asio::as_tuple(asio::use_awaitable);
    auto [woken] = co_await waiter->timer().async_wait(token);
    (void)woken;  // a wake, or the lost race against the time limit (the next wait throws)
  }
}

asio::awaitable<bool> TaskGroup::wait_until(Clock& clock, Clock::Duration limit, bool (State::*done)() const) {
  {
    std::lock_guard lock(state_->mutex);
    if ((state_.get()->*done)()) co_return true;
  }
  auto waited = until(done);
  bool ended = co_await within(clock, limit, std::move(waited));
  std::lock_guard lock(state_->mutex);
  state_->waiter.reset();
  co_return ended;
}

asio::awaitable<TaskGroup::Report> TaskGroup::close(Clock& clock, Clock::Duration grace, Clock::Duration bound) {
  Report report;
  report.holds_ended = co_await wait_until(clock, grace, &State::no_holds);
  report.stopped = stop_all();
  if (!co_await wait_until(clock, bound, &State::no_members)) report.left = running();
  reap_threads(false);
  co_return report;
}

void TaskGroup::shutdown() {
  // A close() cut off as the context goes must not be woken on it by a member that ends later.
  std::lock_guard lock(state_->mutex);
  state_->waiter.reset();
}

}  // namespace vorn
