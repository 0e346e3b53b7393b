#pragma once
// The programs that record from the default capture device (the microphone).
#include <chrono>
#include <cstdint>
#include <vector>

#include "src/core/result.h"

namespace vorn::audio {

// One program's recording stream on the default capture device.
struct CaptureSession {
  uint32_t process_id = 0;  // 0 when the program did not say which process it is
  bool active = false;      // it is taking sound now (not paused or corked)
};

// How a wait for a change of the sessions ended.
enum class ChangeWait {
  kChanged,      // the sound system told of a change (or may have: look again)
  kTimedOut,     // nothing came in the time
  kInterrupted,  // interrupt() ended it
  kUnsupported,  // the sound system tells of no changes here: ask it as often as needed
};

class CaptureSessions {
 public:
  virtual ~CaptureSessions() = default;
  // The sessions of the default capture device as they are now. Any thread; calls
  // are serialised inside. Failure: the sound system's error text.
  virtual Result<std::vector<CaptureSession>> list() = 0;

  // Blocks until the sound system tells of a change of the capture streams or of the
  // default devices, for at most `timeout`. A change before the call is told only when
  // the sound system was already listened to then; the first call of a new connection
  // answers kChanged at once, so the caller looks again. One waiter at a time; a thread
  // of the blocking pool.
  virtual ChangeWait wait_for_change(std::chrono::milliseconds timeout) {
    (void)timeout;
    return ChangeWait::kUnsupported;
  }
  // Ends the wait under way and every later one at once (the program quits). Any thread;
  // does not wait.
  virtual void interrupt() {}
};

}  // namespace vorn::audio
