#pragma once
// Work of several tasks that must happen in the order the work was asked for: each asker
// takes a place in line on its own thread, at once (the UI thread when a call comes in),
// and its task later awaits its turn, which comes when every place taken before it was
// left. So a discard asked for after a write of the same file runs after it, although both
// run as tasks on other threads.
//
//   CallOrder::Place place = order.take();   // where the order is decided
//   co_await place.turn();                    // in the task
//   ... the work ...
//   place.leave();                            // or when `place` goes away
//
// A place that is dropped without awaiting its turn is left all the same, so nothing behind
// it waits for ever. The wait for a turn is not cancelled (a quit lets the work before the
// turn end first). Thread-safe; the order must outlive no place (each place keeps what it
// needs).
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

namespace vorn {

class CallOrder {
 public:
  struct Gate;

  class Place {
   public:
    Place() = default;
    Place(Place&&) noexcept = default;
    Place& operator=(Place&& other) noexcept;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place() { leave(); }

    // Completes once every place taken before this one was left; resumes on the awaiting
    // coroutine's executor.
    boost::asio::awaitable<void> turn();
    // Lets the next place have its turn. Idempotent.
    void leave();

   private:
    friend class CallOrder;
    Place(std::shared_ptr<Gate> before, std::shared_ptr<Gate> mine)
        : before_(std::move(before)), mine_(std::move(mine)) {}
    std::shared_ptr<Gate> before_;  // opens when the place before this one is left
    std::shared_ptr<Gate> mine_;    // opened by leave()
  };

  CallOrder();
  // The next place in line. Any thread; the order of the calls is the order of the turns.
  Place take();

 private:
  std::mutex mutex_;
  std::shared_ptr<Gate> last_;  // guarded by mutex_; the gate of the place taken last
};

}  // namespace vorn
