/*
 * Converts captured audio in steps: interleaved float bytes are averaged to one channel, then
 * LinearResampler interpolates values at its step and to_pcm16 makes each a 16-bit sample, stored
 * as two bytes. The resampler's position outlives each call, so one instance must see one stream's
 * chunks in order.
 */
#include "src/system_audio/downmix.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace vorn::system_audio {

namespace {

constexpr size_t kSampleBytes = sizeof(float);

// floor(pos) as a signed 64-bit index, saturating beyond the range.
int64_t saturating_index(double value) {
  // Tested first, because NaN fails both comparisons below and converting it to an integer is
  // undefined.
  if (std::isnan(value)) return 0;
  if (value >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (value <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(value);
}

float sample_at(std::span<const float> chunk, int64_t index) {
  const auto last = static_cast<int64_t>(chunk.size()) - 1;
  // The chunk must not be empty: last would be -1, below the lower bound, which std::clamp does
  // not allow.
  return chunk[static_cast<size_t>(std::clamp<int64_t>(index, 0, last))];
}

}  // namespace

Result<std::vector<float>> downmix_to_mono(std::span<const std::byte> bytes, size_t channels) {
  if (channels == 0) return fail("audio stream reported zero channels");
  size_t frame_bytes = 0;
  if (__builtin_mul_overflow(channels, kSampleBytes, &frame_bytes)) return fail("audio frame size overflow");
  if (bytes.size() % frame_bytes != 0) {
    return fail(
        fmt::format("audio buffer has {} bytes, not a multiple of the {}-byte frame size", bytes.size(), frame_bytes));
  }
  std::vector<float> mono;
  mono.reserve(bytes.size() / frame_bytes);
  const float divisor = static_cast<float>(channels);
  for (size_t frame = 0; frame < bytes.size(); frame += frame_bytes) {
    float sum = 0.0f;
    for (size_t channel = 0; channel < channels; ++channel) {
      float value;
      // The packet's bytes carry no alignment promise.
      std::memcpy(&value, bytes.data() + frame + channel * kSampleBytes, kSampleBytes);
      sum += value;
    }
    mono.push_back(sum / divisor);
  }
  return mono;
}

int16_t to_pcm16(float sample) {
  if (std::isnan(sample)) return 0;
  float y = std::clamp(sample, -1.0f, 1.0f);
  // The signed range is uneven, hence two scales: 1.0 gives 32767, -1.0 gives -32768, and 0.5
  // gives 16383.5, cut to 16383.
  y = y >= 0.0f ? y * 32767.0f : y * 32768.0f;
  y = std::clamp(y, -32768.0f, 32767.0f);
  return static_cast<int16_t>(std::trunc(y));
}

void LinearResampler::process(std::span<const float> chunk, std::vector<uint8_t>& out) {
  if (chunk.empty()) return;
  const double n = static_cast<double>(chunk.size());
  while (pos_ < n) {
    const double base = std::floor(pos_);
    const int64_t i = saturating_index(base);
    const int64_t j = saturating_index(base + 1.0);
    const float s0 = sample_at(chunk, i);
    const float s1 = sample_at(chunk, j);
    const float frac = static_cast<float>(pos_ - base);
    const auto value = static_cast<uint16_t>(to_pcm16((s1 - s0) * frac + s0));
    out.push_back(static_cast<uint8_t>(value & 0xFF));
    out.push_back(static_cast<uint8_t>(value >> 8));
    pos_ += step_;
  }
  // With step 3 and chunks of 4 samples, the first call reads at 0 and 3 and leaves 6, which
  // becomes 2; the next chunk's index 2 is the stream's sample 6.
  pos_ -= n;
}

}  // namespace vorn::system_audio
