#pragma once
// A mutual-exclusion lock for coroutines: waiting for it suspends the coroutine instead of
// blocking its thread, so it may be held across network waits and timers without stalling
// the runtime's workers (a std::mutex held across a co_await would).
//
//   AsyncMutex::Guard held = co_await mutex.lock();   // released when `held` goes away
//
// Waiters are served first come, first served. A waiter resumes on its own executor
// (posted, never inline in unlock). Thread-safe: any thread may lock and release.
// The mutex must outlive its guards and its waiters; share it by shared_ptr where tasks
// may outlive its owner.
#include <deque>
#include <functional>
#include <mutex>

#include <boost/asio/awaitable.hpp>

namespace vorn {

namespace asio = boost::asio;

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* owner) : owner_(owner) {}
    Guard(Guard&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }

    void release();
    bool holds() const { return owner_ != nullptr; }

   private:
    AsyncMutex* owner_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Completes once this caller holds the lock.
  asio::awaitable<Guard> lock();
  // Takes the lock when it is free; an empty guard otherwise.
  Guard try_lock();
  // Coroutines waiting now (for tests and diagnostics).
  std::size_t waiting() const;

 private:
  void unlock();

  mutable std::mutex mutex_;
  bool held_ = false;                          // guarded by mutex_
  std::deque<std::function<void()>> waiters_;  // guarded by mutex_; each resumes one waiter
};

}  // namespace vorn
