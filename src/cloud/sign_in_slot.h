#pragma once
// The sign-in attempt slot: which attempt is current. Only the current attempt may open the
// browser, keep its wait task and report its outcome; beginning a new attempt or cancelling
// aborts the pending attempt's wait task.
//
// Attempt numbers come from a counter of this slot (1 for the first attempt) and are never
// reused. Thread-safe: every operation takes mutex_ for a few steps and never waits; an
// abort only asks the task to stop.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

#include "src/core/task_handle.h"

namespace vorn::cloud {

class SignInSlot {
 public:
  // Ends any pending attempt (its wait task aborted) and makes a new one current.
  uint64_t begin();
  // Keeps the wait task of attempt `n` if it is current (a handle stored before is only
  // released); otherwise aborts `task`, started for an attempt that ended meanwhile.
  void register_task(uint64_t n, TaskHandle task);
  // Empties the slot, aborting the pending wait task; true when an attempt was pending.
  bool cancel();
  // Empties the slot if `n` is current, without aborting its task (the caller is that
  // task); true when it was current.
  bool finish(uint64_t n);
  bool active(uint64_t n) const;

 private:
  struct Pending {
    uint64_t number = 0;
    std::optional<TaskHandle> task;
  };
  std::atomic<uint64_t> counter_{0};  // not under mutex_
  mutable std::mutex mutex_;
  std::optional<Pending> pending_;  // guarded by mutex_
};

}  // namespace vorn::cloud
