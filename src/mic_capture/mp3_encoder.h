#pragma once
// The recorder page's MP3 stream, made by the back end: MPEG-1 Layer III at 44,100 Hz and a
// constant 128 kbit/s, plain stereo (microphone left, system sound right) or mono, no tag, no
// information frame and no bit reservoir, so that it joins a page's stream byte for byte. For the
// sound the back end heard and no page took (a quit before the recorder's page was up).
#include <cstdint>
#include <vector>

#include "src/core/result.h"

namespace vorn::mic_capture {

// `right` empty: a mono stream of `left`; else both, of one length. Failure: the encoder's own.
Result<std::vector<uint8_t>> encode_recording_mp3(const std::vector<int16_t>& left, const std::vector<int16_t>& right);

}  // namespace vorn::mic_capture
