#pragma once
// Interleaved float frames to one channel, and 48 kHz to 16 kHz signed 16-bit samples.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "src/core/result.h"

namespace vorn::system_audio {

// One value per frame of interleaved 32-bit float frames: the channels' sum (in
// channel order, from 0.0, in single precision) divided by the channel count.
// Fails on zero channels, an overflowing frame size or bytes that are not whole frames.
Result<std::vector<float>> downmix_to_mono(std::span<const std::byte> bytes, size_t channels);

// Linear interpolation between neighbouring input samples, `step` input samples per
// output sample. The read position is carried from chunk to chunk, so consecutive
// chunks resample as one continuous stream; there is no look-ahead into the next
// chunk (its last sample stands in beyond its end). Owned by one thread.
class LinearResampler {
 public:
  static constexpr double kLoopbackStep = 3.0;  // 48 kHz in, 16 kHz out

  explicit LinearResampler(double step = kLoopbackStep) : step_(step) {}

  // Appends the chunk's output as signed 16-bit little-endian samples.
  void process(std::span<const float> chunk, std::vector<uint8_t>& out);
  // The read position within the next chunk.
  double position() const { return pos_; }

 private:
  double step_;
  double pos_ = 0.0;
};

// One float sample in [-1, 1] as a signed 16-bit value: clamped, scaled by 32767
// upwards and 32768 downwards, truncated toward zero; NaN gives 0.
int16_t to_pcm16(float sample);

}  // namespace vorn::system_audio
