/*
 * Advances the state machine one poll at a time: step() weighs the process ids seen now against
 * the current state and the caller's clock, and its return value is the only signal to the caller.
 * since_ marks the start of whichever delay is running, and remembered_ is filled when a start
 * fires. A stop passes through reset(), so another start must wait out the full delay.
 */
#include "src/mic_monitor/detector.h"

namespace vorn::mic_monitor {

bool MicActivityDetector::overlaps(const ProcessIdSet& current) const {
  for (uint32_t pid : remembered_) {
    if (current.contains(pid)) return true;
  }
  return false;
}

void MicActivityDetector::reset() {
  state_ = State::kIdle;
  since_ = 0;
  remembered_.clear();
}

DetectorAction MicActivityDetector::step(uint64_t now, const ProcessIdSet& current, bool recording) {
  switch (state_) {
    case State::kIdle:
      if (!recording && !current.empty()) {
        state_ = State::kPending;
        since_ = now;
      }
      return DetectorAction::kNone;
    case State::kPending:
      // Any user keeps the wait going, even if the ids change meanwhile. Pending since 1000, a
      // step at 3999 waits and one at 4000 can start.
      if (current.empty()) {
        reset();
      } else if (elapsed(now) < kStartDelayMs) {
        // still waiting
      } else if (!recording) {
        state_ = State::kActive;
        remembered_ = current;
        return DetectorAction::kStart;
      } else {
        // A recorder is open at the deadline, so the wait is dropped; Idle does not begin another
        // until it closes.
        reset();
      }
      return DetectorAction::kNone;
    case State::kActive:
      // Only the programs that started it keep it going; the set is not updated.
      if (!overlaps(current)) {
        state_ = State::kEnding;
        since_ = now;
      }
      return DetectorAction::kNone;
    case State::kEnding:
      if (overlaps(current)) {
        state_ = State::kActive;
        return DetectorAction::kNone;
      }
      if (elapsed(now) < kStopDelayMs) return DetectorAction::kNone;
      reset();
      return DetectorAction::kStop;
  }
  return DetectorAction::kNone;
}

}  // namespace vorn::mic_monitor
