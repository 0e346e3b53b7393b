#pragma once
// The microphone commands of the back end. Here the page captures the microphone itself
// (through the web view's media capture), so back-end capture exists only as the fixed
// answers the page can call unconditionally.
#include "src/core/result.h"

namespace vorn::mic_capture {

inline constexpr const char* kMicCaptureUnsupported = "Microphone capture is only supported on macOS";

// Always fails with kMicCaptureUnsupported.
Status start_microphone_capture();
// Nothing to stop: always succeeds, also when nothing was started.
Status stop_microphone_capture();
// Whether the back end holds the microphone permission: never on this platform (the
// page asks for its own).
bool check_microphone_permission();

}  // namespace vorn::mic_capture
