#pragma once
// The programs that record from the default capture device (the microphone).
#include <cstdint>
#include <vector>

#include "src/core/result.h"

namespace vorn::audio {

// One program's recording stream on the default capture device.
struct CaptureSession {
  uint32_t process_id = 0;  // 0 when the program did not say which process it is
  bool active = false;      // it is taking sound now (not paused or corked)
};

class CaptureSessions {
 public:
  virtual ~CaptureSessions() = default;
  // The sessions of the default capture device as they are now. Any thread; calls
  // are serialised inside. Failure: the sound system's error text.
  virtual Result<std::vector<CaptureSession>> list() = 0;
};

}  // namespace vorn::audio
