#include "src/mic_monitor/detector.h"

namespace vorn::mic_monitor {

bool MicActivityDetector::overlaps(const ProcessIdSet& current) const {
  for (uint32_t pid : remembered_) {
    if (current.contains(pid)) return true;
  }
  return false;
}

void MicActivityDetector::reset() {
  state_ = State::Idle;
  since_ = 0;
  remembered_.clear();
}

DetectorAction MicActivityDetector::step(uint64_t now, const ProcessIdSet& current, bool recording) {
  switch (state_) {
    case State::Idle:
      if (!recording && !current.empty()) {
        state_ = State::Pending;
        since_ = now;
      }
      return DetectorAction::None;
    case State::Pending:
      if (current.empty()) {
        reset();
      } else if (elapsed(now) < kStartDelayMs) {
        // still waiting
      } else if (!recording) {
        state_ = State::Active;
        remembered_ = current;
        return DetectorAction::Start;
      } else {
        reset();
      }
      return DetectorAction::None;
    case State::Active:
      // Only the programs that started it keep it going; the set is not updated.
      if (!overlaps(current)) {
        state_ = State::Ending;
        since_ = now;
      }
      return DetectorAction::None;
    case State::Ending:
      if (overlaps(current)) {
        state_ = State::Active;
        return DetectorAction::None;
      }
      if (elapsed(now) < kStopDelayMs) return DetectorAction::None;
      reset();
      return DetectorAction::Stop;
  }
  return DetectorAction::None;
}

}  // namespace vorn::mic_monitor
