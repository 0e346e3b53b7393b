#pragma once
// The speech library (sherpa-onnx's C interface), loaded at run time from the folder of the
// executable. It ships without a header, and its structures changed between releases, so
// this file declares only the leading fields we set, for the one release we are built for,
// and refuses any other release. Every configuration is passed inside a zero-filled buffer
// larger than the structure: fields a release appends read 0, the library's "default".
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "companion/audio_input.h"
#include "companion/model_files.h"

namespace morva {

inline constexpr const char* kSpeechRuntimeVersion = "2.0.3";

// One speaker turn found by the diarization, in seconds.
struct Turn {
  double start = 0;
  double end = 0;
  int speaker = 0;
};

// What the recogniser made of one stretch of audio.
struct Recognized {
  std::string text;
  std::string language;  // empty when the model names none
};

struct SpeechSettings {
  int threads = 1;
  bool debug = false;  // the library prints each configuration it receives (tests)
};

class SpeechRuntime {
 public:
  // Loads libsherpa-onnx-c-api.so from `dir`. Fails with "speech runtime not found: ..."
  // or "speech runtime {found} found, this companion needs {kSpeechRuntimeVersion}".
  static std::expected<std::unique_ptr<SpeechRuntime>, std::string> load(const std::filesystem::path& dir);
  ~SpeechRuntime();

  // Creates the recogniser and the diarization from the model files (checked first).
  std::expected<void, std::string> open(const SpeechModelFiles& files, const SpeechSettings& settings);
  // Speaker turns of 16 kHz mono audio, by start time.
  std::expected<std::vector<Turn>, std::string> diarize(const float* samples, size_t count);
  // The words of 16 kHz mono audio.
  std::expected<Recognized, std::string> recognize(const float* samples, size_t count);

  struct Api;

 private:
  SpeechRuntime() = default;
  void* library_ = nullptr;
  std::unique_ptr<Api> api_;
  const void* recognizer_ = nullptr;
  const void* diarization_ = nullptr;
  bool debug_ = false;
  std::string recognizer_models_;  // named in failures
  std::string speaker_models_;
};

}  // namespace morva
