#pragma once
// Reads an MP3 file as the speech models want it: one channel at 16 kHz, floats in -1..1.
// The channels are mixed by the decoder (libmpg123) and the rate is changed by libsoxr at
// its high quality, block by block, so only the 16 kHz result is held whole.
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace morva {

inline constexpr int kModelRate = 16000;

struct Audio {
  std::vector<float> samples;  // mono, kModelRate
  double seconds() const { return static_cast<double>(samples.size()) / kModelRate; }
};

// Fails with "cannot read audio {path}: {reason}" when the file cannot be opened, and with
// "cannot decode audio {path}: {reason}" when it holds no MPEG audio the decoder can read.
std::expected<Audio, std::string> read_audio(const std::filesystem::path& path);

}  // namespace morva
