#pragma once
// The update subsystem's shared object, built once at start-up and handed to the checks
// and the update commands: the update preferences with the last known update, and the lock that lets one check run
// at a time.
//
// Lock order: `check_lock` first (held by a check from start to end, across its network
// waits), then `state_mutex` (held only for a short look or change together with its save;
// never across an await, an event or a window operation).
#include <memory>
#include <mutex>

#include "src/core/async_mutex.h"
#include "src/update_manager/update_state.h"

namespace vorn {
class StoreRegistry;
}

namespace vorn::update_manager {

class Manager {
 public:
  explicit Manager(UpdateState state) : check_lock(std::make_shared<AsyncMutex>()), state_(std::move(state)) {}

  const std::shared_ptr<AsyncMutex> check_lock;

  // Runs `fn(UpdateState&)` with the state locked and answers its result.
  template <typename F>
  auto with_state(F fn) {
    std::lock_guard lock(state_mutex_);
    return fn(state_);
  }
  UpdateState snapshot() const {
    std::lock_guard lock(state_mutex_);
    return state_;
  }

 private:
  mutable std::mutex state_mutex_;
  UpdateState state_;  // guarded by state_mutex_
};

// The Manager over the stored preferences of `stores`.
std::shared_ptr<Manager> load_update_manager(StoreRegistry& stores);

}  // namespace vorn::update_manager
