/*
 * Keeps at most one pending attempt, known by its number. Callers pass their number back, so a
 * late call from a replaced attempt cannot touch its successor.
 */
#include "src/cloud/sign_in_slot.h"

namespace vorn::cloud {

uint64_t SignInSlot::begin() {
  uint64_t number = counter_.fetch_add(1) + 1;
  std::lock_guard lock(mutex_);
  // An attempt has no task between `begin` and `register_task`, so the handle may be absent.
  if (pending_ && pending_->task) pending_->task->abort();
  pending_ = Pending{number, std::nullopt};
  return number;
}

void SignInSlot::register_task(uint64_t n, TaskHandle task) {
  std::lock_guard lock(mutex_);
  if (pending_ && pending_->number == n) {
    pending_->task = std::move(task);
  } else {
    task.abort();
  }
}

bool SignInSlot::cancel() {
  std::lock_guard lock(mutex_);
  if (!pending_) return false;
  if (pending_->task) pending_->task->abort();
  pending_.reset();
  return true;
}

bool SignInSlot::finish(uint64_t n) {
  std::lock_guard lock(mutex_);
  if (!pending_ || pending_->number != n) return false;
  pending_.reset();
  return true;
}

bool SignInSlot::active(uint64_t n) const {
  std::lock_guard lock(mutex_);
  return pending_ && pending_->number == n;
}

}  // namespace vorn::cloud
