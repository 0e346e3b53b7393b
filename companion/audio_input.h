#pragma once
// Reads an MP3 file as the speech models want it: one channel at 16 kHz, floats in -1..1.
// The channels are mixed by the decoder (libmpg123) and the rate is changed by libsoxr at
// its high quality, block by block: the decoder runs on a thread of its own a few blocks
// ahead of the resampler, so a recording of any length is read in bounded memory, on two
// cores where there are two.
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace morva {

inline constexpr int kModelRate = 16000;

class AudioReader {
 public:
  // Fails with "cannot read audio {path}: {reason}" when the file cannot be opened, and with
  // "cannot decode audio {path}: {reason}" when the decoder cannot start on it.
  static std::expected<std::unique_ptr<AudioReader>, std::string> open(const std::filesystem::path& path);
  ~AudioReader();
  AudioReader(const AudioReader&) = delete;
  AudioReader& operator=(const AudioReader&) = delete;

  // Appends the next samples (mono, kModelRate; about a third of a second of the file, or
  // nothing) to `out`. Returns false once the whole file has been read, and fails with
  // "cannot decode audio {path}: {reason}" (a file without any MPEG audio frame is one).
  std::expected<bool, std::string> read(std::vector<float>& out);

 private:
  struct State;
  explicit AudioReader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace morva
