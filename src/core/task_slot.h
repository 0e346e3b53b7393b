#pragma once
// The one background task of a kind (the featured-meeting tracker, the notification
// channel): a slot holding the running task's handle, behind its own lock.
//
// Each task started through the slot gets a number; a task that ends itself releases the
// slot only while the slot still holds its own number, so a newer task started meanwhile
// is never left running untracked.
//
// Threads: any. The lock is held for the look, the start (which does not wait for the
// task) and the abort, never across a wait.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "src/core/task_handle.h"

namespace vorn {

class TaskSlot {
 public:
  // Makes the task numbered `generation` and starts it.
  using Starter = std::function<TaskHandle(uint64_t generation)>;

  // Aborts the held task (if any) and starts a new one in its place.
  void restart(const Starter& start) {
    std::lock_guard lock(mutex_);
    if (held_) held_->handle.abort();
    uint64_t generation = ++last_generation_;
    held_ = Held{start(generation), generation};
  }
  // Starts a task only when the slot is empty; returns whether it did.
  bool start_if_empty(const Starter& start) {
    std::lock_guard lock(mutex_);
    if (held_) return false;
    uint64_t generation = ++last_generation_;
    held_ = Held{start(generation), generation};
    return true;
  }
  // Takes the handle out and aborts that task; nothing when empty.
  void stop() {
    std::lock_guard lock(mutex_);
    if (held_) held_->handle.abort();
    held_.reset();
  }
  // The task `generation` ends by itself: the slot empties when it still holds that task
  // (the handle is dropped without an abort).
  void release(uint64_t generation) {
    std::lock_guard lock(mutex_);
    if (held_ && held_->generation == generation) held_.reset();
  }
  bool occupied() const {
    std::lock_guard lock(mutex_);
    return held_.has_value();
  }

 private:
  struct Held {
    TaskHandle handle;
    uint64_t generation;
  };
  mutable std::mutex mutex_;
  std::optional<Held> held_;      // guarded by mutex_
  uint64_t last_generation_ = 0;  // guarded by mutex_
};

}  // namespace vorn
