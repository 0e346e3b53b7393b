#pragma once
// The microphone monitor's state machine: another program's microphone use that
// lasts 3 s (with no recording open) asks for a start; 8 s without any of the
// programs that triggered it asks for a stop.
#include <cstdint>
#include <set>

namespace vorn::mic_monitor {

using ProcessIdSet = std::set<uint32_t>;

enum class DetectorAction { kNone, kStart, kStop };

// Owned by the monitor task; not thread-safe.
class MicActivityDetector {
 public:
  enum class State { kIdle, kPending, kActive, kEnding };

  static constexpr uint64_t kStartDelayMs = 3000;  // a call has begun, not a short test of the microphone
  static constexpr uint64_t kStopDelayMs = 8000;   // the call has ended, not paused for a moment

  // One transition. `now` is the monitor clock in milliseconds; `current` the
  // programs using the microphone now; `recording` whether a recorder window is open.
  DetectorAction step(uint64_t now, const ProcessIdSet& current, bool recording);
  // Back to Idle, dropping any remembered programs and time.
  void reset();

  State state() const { return state_; }
  uint64_t since() const { return since_; }
  const ProcessIdSet& remembered() const { return remembered_; }

 private:
  bool overlaps(const ProcessIdSet& current) const;
  uint64_t elapsed(uint64_t now) const { return now > since_ ? now - since_ : 0; }

  State state_ = State::kIdle;
  uint64_t since_ = 0;       // Pending and Ending
  ProcessIdSet remembered_;  // Active and Ending: the programs seen when the start fired
};

}  // namespace vorn::mic_monitor
