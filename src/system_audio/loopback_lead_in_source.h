#pragma once
// The sound the computer plays, read as the back end's lead-in reads the microphone: from the
// click on "Start Recording" until the recorder page's own system-audio capture runs, so that
// what plays while the page comes up (a call's first words) is kept too.
//
// The samples are those the capture streams to the page: the default output's monitor downmixed
// to one channel and resampled to 16 kHz signed 16-bit, so the page treats both alike.
#include <memory>

#include "src/audio/loopback_source.h"
#include "src/audio/microphone_source.h"
#include "src/system_audio/loopback_thread.h"

namespace vorn::system_audio {

// The rate of what the capture streams to the page.
inline constexpr uint32_t kStreamedSampleRate = 16000;

// A MicrophoneSource over the loopback: open() connects, finds the default output's monitor and
// starts its capture in `options.format`; the format asked of open() must be kStreamedSampleRate.
class LoopbackLeadInSource : public audio::MicrophoneSource {
 public:
  explicit LoopbackLeadInSource(std::shared_ptr<audio::LoopbackSource> loopback, CaptureOptions options = {});
  Result<std::unique_ptr<audio::MicrophoneStream>> open(const audio::MicrophoneFormat& format) override;

 private:
  const std::shared_ptr<audio::LoopbackSource> loopback_;
  const CaptureOptions options_;
};

}  // namespace vorn::system_audio
