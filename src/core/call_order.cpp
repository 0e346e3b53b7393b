#include "src/core/call_order.h"

#include <functional>
#include <utility>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vorn {

namespace asio = boost::asio;

// Opens once; whoever waits for it is resumed then (or at once when it is open already).
struct CallOrder::Gate {
  std::mutex mutex;
  bool open = false;                           // guarded by mutex
  std::vector<std::function<void()>> waiters;  // guarded by mutex

  void open_now() {
    std::vector<std::function<void()>> resume;
    {
      std::lock_guard lock(mutex);
      if (open) return;
      open = true;
      resume.swap(waiters);
    }
    for (auto& waiter : resume) waiter();
  }
};

CallOrder::CallOrder() {
  last_ = std::make_shared<Gate>();
  last_->open = true;  // the first place's turn comes at once
}

CallOrder::Place CallOrder::take() {
  auto mine = std::make_shared<Gate>();
  std::lock_guard lock(mutex_);
  auto before = std::exchange(last_, mine);
  return Place(std::move(before), std::move(mine));
}

CallOrder::Place& CallOrder::Place::operator=(Place&& other) noexcept {
  if (this != &other) {
    leave();
    before_ = std::move(other.before_);
    mine_ = std::move(other.mine_);
  }
  return *this;
}

asio::awaitable<void> CallOrder::Place::turn() {
  if (!before_) co_return;
  Gate& gate = *before_;
  auto initiate = [&gate](auto handler) {
    // std::function wants a copyable closure; the handler is move-only.
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    auto resume = [shared] {
      auto executor = asio::get_associated_executor(*shared);
      asio::post(executor, [shared]() mutable { std::move (*shared)(); });
    };
    bool now = false;
    {
      std::lock_guard lock(gate.mutex);
      if (gate.open) {
        now = true;
      } else {
        gate.waiters.push_back(resume);
      }
    }
    if (now) resume();
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(initiate, asio::use_awaitable);
  before_.reset();
}

void CallOrder::Place::leave() {
  if (!mine_) return;
  // A place left before its turn hands its turn on only when the one before it is over:
  // the order holds also for a task that ended early.
  if (before_) {
    auto before = std::move(before_);
    auto mine = std::move(mine_);
    std::unique_lock lock(before->mutex);
    if (!before->open) {
      before->waiters.push_back([mine] { mine->open_now(); });
      return;
    }
    lock.unlock();
    mine->open_now();
    return;
  }
  std::exchange(mine_, nullptr)->open_now();
}

}  // namespace vorn
