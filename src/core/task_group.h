#pragma once
// Every background task and thread of one runtime, so that the quit can end them all.
//
// The tasks that Runtime::spawn and TaskHandle::spawn start, and the threads started with
// start_thread(), are members of their runtime's group while they run. The quit (close())
// first lets the work under a hold (a recording being written) finish for a grace period,
// then asks every member to stop -- a task gets Asio's terminal cancellation at its next
// suspension point, a thread its own stop call -- and waits for them up to a bound. The
// members still running then are named in the report and do not hold the process back.
// Work that joins once the stopping has begun is asked to stop as soon as it has started.
//
// Ownership: one group per io_context, an Asio service of it, found from any executor of
// that context; it lives as long as the context. Threads: any, except where said.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>

#include "src/core/clock.h"

namespace vorn {

class TaskGroup final : public asio::execution_context::service {
  struct State;

 public:
  static asio::execution_context::id id;

  // Made by Asio on first use; use of() instead.
  explicit TaskGroup(asio::execution_context& context);
  ~TaskGroup() override;

  // The group of the context that `executor` runs on.
  static TaskGroup& of(const asio::any_io_executor& executor);

  // One running piece of work: it counts as running until the Member is reset or destroyed.
  // It shares the group's state, so a Member that outlives the group (a thread the group
  // had to give up) still ends safely.
  class Member {
   public:
    Member() = default;
    Member(Member&& other) noexcept;
    Member& operator=(Member&& other) noexcept;
    ~Member() { reset(); }
    // The work has ended.
    void reset();
    // Names the member to adopt_thread().
    uint64_t id() const { return id_; }

   private:
    friend class TaskGroup;
    Member(std::shared_ptr<State> state, uint64_t id) : state_(std::move(state)), id_(id) {}
    std::shared_ptr<State> state_;
    uint64_t id_ = 0;
  };

  // Enters work named `name`. `stop` asks it to end: it is called at most once, from any
  // thread, never under the group's lock, and must not wait. Work that enters while the
  // group stops calls stop_if_stopping() once it can hear the stop.
  Member enter(std::string name, std::function<void()> stop);
  // Calls the member's stop when the stopping has begun and nobody called it yet.
  void stop_if_stopping(const Member& member);
  // Whether the members were asked to stop.
  bool stopping() const;
  // Asks every member to stop now, and those that enter later as they start (close()
  // does it after the grace period; the runtime's stop() without one). Any thread.
  // Returns the names of the members asked, in the order they entered.
  std::vector<std::string> stop_all();

  // While it lives, close() stops nothing (for up to its grace period): work that must end
  // whole rather than be cut, such as a recording being written.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& other) noexcept : state_(std::move(other.state_)) {}
    Hold& operator=(Hold&& other) noexcept;
    ~Hold() { reset(); }
    void reset();

   private:
    friend class TaskGroup;
    explicit Hold(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };
  Hold hold();

  // Runs `body` on a thread of its own, a member named `name` until body returns and its
  // captures are destroyed; `stop` asks body to return (as for enter()). The group joins the
  // thread once it has left (after that it only returns), never under its lock. One still
  // running when the context goes is detached: it keeps the group's state alive until it
  // leaves, and touches nothing else of the group.
  void start_thread(std::string name, std::function<void()> body, std::function<void()> stop);

  // Takes `thread`, whose work is the member `member_id` (entered here and moved into the
  // thread), as one of the group's threads: joined once that member has left, detached when
  // the context goes with it still running. For a thread its starter stops waiting for.
  void adopt_thread(std::thread thread, uint64_t member_id);

  struct Report {
    bool holds_ended = true;           // the held work ended within the grace period
    std::vector<std::string> stopped;  // the members asked to stop, in the order they entered
    std::vector<std::string> left;     // the members still running after the bound
  };
  // The quit: waits for the holds up to `grace`, then asks every member to stop and waits
  // for them up to `bound`, both on `clock`. Once; from a coroutine that is no member.
  asio::awaitable<Report> close(Clock& clock, Clock::Duration grace, Clock::Duration bound);

  // The members running now, in the order they entered.
  std::vector<std::string> running() const;

 private:
  struct Thread {
    std::thread thread;
    uint64_t id;  // its member: once that has left, the thread only returns
  };
  class Waiter;

  void shutdown() override;
  asio::awaitable<void> until(bool (State::*done)() const);
  asio::awaitable<bool> wait_until(Clock& clock, Clock::Duration limit, bool (State::*done)() const);
  // Joins the threads whose members have left; with `all`, detaches the others.
  void reap_threads(bool all);

  std::shared_ptr<State> state_;
  std::vector<Thread> threads_;  // guarded by state_->mutex
};

}  // namespace vorn
