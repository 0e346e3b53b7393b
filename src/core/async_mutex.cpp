/*
 * Passes one lock between coroutines by means of a held flag and a queue of resume closures, both
 * guarded by a std::mutex. lock() either sets the flag or queues its closure. Releasing a guard
 * reaches unlock(), which runs the first closure with the flag still set, or clears the flag when
 * nobody waits.
 */
#include "src/core/async_mutex.h"

#include <memory>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vorn {

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    // The lock held so far is given up before the new one is taken over; without the self-check, a
    // self-assignment would release it.
    release();
    owner_ = other.owner_;
    other.owner_ = nullptr;
  }
  return *this;
}

void AsyncMutex::Guard::release() {
  if (owner_ == nullptr) return;
  AsyncMutex* owner = owner_;
  // Cleared before the unlock, so a second release, such as the destructor's, does nothing.
  owner_ = nullptr;
  owner->unlock();
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  auto initiate = [this](auto handler) {
    // std::function wants a copyable closure; the handler is move-only.
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    auto resume = [shared] {
      auto executor = asio::get_associated_executor(*shared);
      asio::post(executor, [shared]() mutable { std::move (*shared)(); });
    };
    bool take_now = false;
    {
      std::lock_guard lock(mutex_);
      // The test and the queueing share one critical section, so an unlock cannot fall between
      // them and leave a waiter queued on a free lock.
      if (!held_) {
        held_ = true;
        take_now = true;
      } else {
        waiters_.push_back(resume);
      }
    }
    if (take_now) resume();
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(initiate, asio::use_awaitable);
  co_return Guard(this);
}

AsyncMutex::Guard AsyncMutex::try_lock() {
  std::lock_guard lock(mutex_);
  if (held_) return Guard();
  held_ = true;
  return Guard(this);
}

std::size_t AsyncMutex::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

void AsyncMutex::unlock() {
  std::function<void()> next;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      held_ = false;
      return;
    }
    // The lock passes straight to the first waiter: it stays held, so no later arrival
    // can overtake the queue.
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  // Runs after mutex_ is let go, so no foreign executor code runs under it.
  next();
}

}  // namespace vorn
