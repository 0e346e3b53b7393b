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
 public:
  static asio::execution_context::id id;

  // Made by Asio on first use; use of() instead.
  explicit TaskGroup(asio::execution_context& context);
  ~TaskGroup() override;

  // The group of the context that `executor` runs on.
  static TaskGroup& of(const asio::any_io_executor& executor);

  // One running piece of work: it counts as running until the Member is reset or destroyed.
  class Member {
   public:
    Member() = default;
    Member(Member&& other) noexcept;
    Member& operator=(Member&& other) noexcept;
    ~Member() { reset(); }
    // The work has ended.
    void reset();

   private:
    friend class TaskGroup;
    Member(TaskGroup* group, uint64_t id) : group_(group), id_(id) {}
    TaskGroup* group_ = nullptr;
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
    Hold(Hold&& other) noexcept : group_(std::exchange(other.group_, nullptr)) {}
    Hold& operator=(Hold&& other) noexcept;
    ~Hold() { reset(); }
    void reset();

   private:
    friend class TaskGroup;
    explicit Hold(TaskGroup* group) : group_(group) {}
    TaskGroup* group_ = nullptr;
  };
  Hold hold();

  // Runs `body` on a thread of its own, a member named `name` until body returns; `stop`
  // asks body to return (as for enter()). The group joins the thread once it has ended; one
  // still running when the context goes is detached.
  void start_thread(std::string name, std::function<void()> body, std::function<void()> stop);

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
  struct Entry {
    std::string name;
    std::function<void()> stop;  // emptied once called
  };
  struct Thread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  class Waiter;

  void shutdown() override;
  void stop_if_stopping(uint64_t id);
  void leave(uint64_t id);
  void release_hold();
  void wake();
  asio::awaitable<void> until(bool (TaskGroup::*done)() const);
  asio::awaitable<bool> wait_until(Clock& clock, Clock::Duration limit, bool (TaskGroup::*done)() const);
  bool no_holds() const { return holds_ == 0; }         // under mutex_
  bool no_members() const { return members_.empty(); }  // under mutex_
  void reap_threads(bool all);                          // under mutex_

  mutable std::mutex mutex_;
  std::map<uint64_t, Entry> members_;  // guarded by mutex_
  uint64_t next_id_ = 1;               // guarded by mutex_
  std::size_t holds_ = 0;              // guarded by mutex_
  bool stopping_ = false;              // guarded by mutex_
  std::shared_ptr<Waiter> waiter_;     // guarded by mutex_; the close() waiting now
  std::vector<Thread> threads_;        // guarded by mutex_
};

}  // namespace vorn
