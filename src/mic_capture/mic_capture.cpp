/*
 * Answers with constants and keeps no state, so calls may come in any order.
 */
#include "src/mic_capture/mic_capture.h"

namespace vorn::mic_capture {

Status start_microphone_capture() { return fail(kMicCaptureUnsupported); }
Status stop_microphone_capture() { return ok(); }
bool check_microphone_permission() { return false; }

}  // namespace vorn::mic_capture
