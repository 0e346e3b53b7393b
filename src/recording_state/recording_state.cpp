/*
 * Keeps three independent groups of state, each behind its own guard: the open recording, its
 * meeting, and the queue of starts waiting for a window. The first add_waiting_start makes its
 * caller the opener, who drains the queue with take_waiting_start and finishes with
 * end_waiting_starts_if_none.
 */
#include "src/recording_state/recording_state.h"

#include <utility>

namespace vorn::recording_state {

// The two mutexes are taken one after the other, never together: a reader may see the
// record open with the previous meeting for a moment, and none depends on both at once.
void RecordingState::begin(bool auto_started, std::optional<int64_t> meeting_id) {
  {
    std::lock_guard lock(active_mutex_);
    active_recording_ = auto_started;
  }
  {
    std::lock_guard lock(meeting_mutex_);
    meeting_id_ = meeting_id;
  }
  recording_confirmed_.store(false);
}

void RecordingState::clear() {
  {
    std::lock_guard lock(active_mutex_);
    active_recording_.reset();
  }
  {
    std::lock_guard lock(meeting_mutex_);
    meeting_id_.reset();
  }
  recording_confirmed_.store(false);
}

bool RecordingState::is_active() const {
  std::lock_guard lock(active_mutex_);
  return active_recording_.has_value();
}

std::optional<bool> RecordingState::active_recording() const {
  std::lock_guard lock(active_mutex_);
  return active_recording_;
}

std::optional<int64_t> RecordingState::active_meeting_id() const {
  std::lock_guard lock(meeting_mutex_);
  return meeting_id_;
}

bool RecordingState::add_waiting_start(WaitingStart start) {
  std::lock_guard lock(waiting_mutex_);
  waiting_.push_back(std::move(start));
  // The exchange returns the old flag, so the first start gets true and later ones false, until
  // end_waiting_starts_if_none lowers it.
  return !std::exchange(opening_waiting_, true);
}

std::optional<RecordingState::WaitingStart> RecordingState::take_waiting_start() {
  std::lock_guard lock(waiting_mutex_);
  // An empty queue leaves opening_waiting_ set, so successor_pending stays true while the last
  // window taken is still being opened.
  if (waiting_.empty()) return std::nullopt;
  WaitingStart next = std::move(waiting_.front());
  waiting_.pop_front();
  return next;
}

bool RecordingState::end_waiting_starts_if_none() {
  std::lock_guard lock(waiting_mutex_);
  // Test and reset share one lock: a start added just before makes this return false, one added
  // just after gets true from add_waiting_start, so none is left without an opener.
  if (!waiting_.empty()) return false;
  opening_waiting_ = false;
  return true;
}

bool RecordingState::successor_pending() const {
  std::lock_guard lock(waiting_mutex_);
  return opening_waiting_;
}

}  // namespace vorn::recording_state
