#pragma once
// The default capture device (the microphone) as the back end records it: from the click on
// "Start Recording" until the recorder page's own capture runs, so that the words spoken while
// the page still loads are kept.
//
// A MicrophoneSource is a factory that any thread may use. Each stream it opens belongs to the
// thread that opened it: it is read and destroyed there only.
//
// Failures are the sound system's own error text without any prefix.
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "src/core/result.h"

namespace vorn::audio {

// Mono signed 16-bit samples at `sample_rate`; the server converts whatever the device uses.
struct MicrophoneFormat {
  uint32_t sample_rate = 44100;
  // Frames per block the server should deliver: small blocks keep the stream close to real time.
  uint32_t block_frames = 882;
};

class MicrophoneStream {
 public:
  virtual ~MicrophoneStream() = default;
  // Waits at most `timeout` for captured sound and appends every sample that came to `out`
  // (a span the server had nothing for as zeros). A stream that broke fails with the cause.
  virtual Status read(std::vector<int16_t>& out, std::chrono::milliseconds timeout) = 0;
};

class MicrophoneSource {
 public:
  virtual ~MicrophoneSource() = default;
  // Connects to the sound server and records from its default source, running once this returns.
  virtual Result<std::unique_ptr<MicrophoneStream>> open(const MicrophoneFormat& format) = 0;
};

}  // namespace vorn::audio
