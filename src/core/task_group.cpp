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

TaskGroup::TaskGroup(asio::execution_context& context) : asio::execution_context::service(context) {}

TaskGroup::~TaskGroup() {
  std::lock_guard lock(mutex_);
  reap_threads(true);
}

TaskGroup& TaskGroup::of(const asio::any_io_executor& executor) {
  return asio::use_service<TaskGroup>(asio::query(executor, asio::execution::context));
}

TaskGroup::Member::Member(Member&& other) noexcept
    : group_(std::exchange(other.group_, nullptr)), id_(std::exchange(other.id_, 0)) {}

TaskGroup::Member& TaskGroup::Member::operator=(Member&& other) noexcept {
  if (this != &other) {
    reset();
    group_ = std::exchange(other.group_, nullptr);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void TaskGroup::Member::reset() {
  if (auto* group = std::exchange(group_, nullptr)) group->leave(id_);
}

TaskGroup::Hold& TaskGroup::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    reset();
    group_ = std::exchange(other.group_, nullptr);
  }
  return *this;
}

void TaskGroup::Hold::reset() {
  if (auto* group = std::exchange(group_, nullptr)) group->release_hold();
}

TaskGroup::Member TaskGroup::enter(std::string name, std::function<void()> stop) {
  std::lock_guard lock(mutex_);
  uint64_t id = next_id_++;
  members_.emplace(id, Entry{std::move(name), std::move(stop)});
  return Member(this, id);
}

void TaskGroup::stop_if_stopping(const Member& member) { stop_if_stopping(member.id_); }

void TaskGroup::stop_if_stopping(uint64_t id) {
  std::function<void()> stop;
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) return;
    auto it = members_.find(id);
    if (it == members_.end()) return;
    stop = std::exchange(it->second.stop, nullptr);
  }
  if (stop) stop();
}

bool TaskGroup::stopping() const {
  std::lock_guard lock(mutex_);
  return stopping_;
}

TaskGroup::Hold TaskGroup::hold() {
  std::lock_guard lock(mutex_);
  ++holds_;
  return Hold(this);
}

void TaskGroup::leave(uint64_t id) {
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(mutex_);
    members_.erase(id);
    waiter = waiter_;
  }
  if (waiter) waiter->wake(waiter);
}

void TaskGroup::release_hold() {
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(mutex_);
    --holds_;
    waiter = waiter_;
  }
  if (waiter) waiter->wake(waiter);
}

void TaskGroup::start_thread(std::string name, std::function<void()> body, std::function<void()> stop) {
  auto ended = std::make_shared<std::atomic<bool>>(false);
  Member member = enter(std::move(name), std::move(stop));
  uint64_t id = member.id_;
  std::thread thread([body = std::move(body), member = std::move(member), ended]() mutable {
    body();
    ended->store(true);
    member.reset();
  });
  {
    std::lock_guard lock(mutex_);
    reap_threads(false);
    threads_.push_back(Thread{std::move(thread), std::move(ended)});
  }
  stop_if_stopping(id);
}

void TaskGroup::reap_threads(bool all) {
  std::erase_if(threads_, [all](Thread& t) {
    if (t.ended->load()) {
      t.thread.join();  // its body has returned: the join only waits for its last steps
      return true;
    }
    if (!all) return false;
    t.thread.detach();  // still running as the context goes: nobody can wait for it
    return true;
  });
}

std::vector<std::string> TaskGroup::stop_all() {
  std::vector<std::string> names;
  std::vector<std::function<void()>> stops;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (auto& [id, entry] : members_) {
      names.push_back(entry.name);
      if (entry.stop) stops.push_back(std::exchange(entry.stop, nullptr));
    }
  }
  for (auto& stop : stops) stop();
  return names;
}

std::vector<std::string> TaskGroup::running() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  for (const auto& [id, entry] : members_) names.push_back(entry.name);
  return names;
}

asio::awaitable<void> TaskGroup::until(bool (TaskGroup::*done)() const) {
  auto executor = co_await asio::this_coro::executor;
  auto waiter = std::make_shared<Waiter>(executor);
  for (;;) {
    {
      // Looked at under the lock: a change made after the look wakes the waiter it armed.
      std::lock_guard lock(mutex_);
      waiter->arm();
      if ((this->*done)()) co_return;
      waiter_ = waiter;
    }
    auto token = asio::as_tuple(asio::use_awaitable);
    auto [woken] = co_await waiter->timer().async_wait(token);
    (void)woken;  // a wake, or the lost race against the time limit (the next wait throws)
  }
}

asio::awaitable<bool> TaskGroup::wait_until(Clock& clock, Clock::Duration limit, bool (TaskGroup::*done)() const) {
  {
    std::lock_guard lock(mutex_);
    if ((this->*done)()) co_return true;
  }
  auto waited = until(done);
  bool ended = co_await within(clock, limit, std::move(waited));
  std::lock_guard lock(mutex_);
  waiter_.reset();
  co_return ended;
}

asio::awaitable<TaskGroup::Report> TaskGroup::close(Clock& clock, Clock::Duration grace, Clock::Duration bound) {
  Report report;
  report.holds_ended = co_await wait_until(clock, grace, &TaskGroup::no_holds);
  report.stopped = stop_all();
  if (!co_await wait_until(clock, bound, &TaskGroup::no_members)) report.left = running();
  std::lock_guard lock(mutex_);
  reap_threads(false);
  co_return report;
}

void TaskGroup::shutdown() {}

}  // namespace vorn
