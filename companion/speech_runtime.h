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
  int threads = 1;     // each model's own threads
  int workers = 1;     // stretches of a recording told apart at the same time (see diarize)
  bool debug = false;  // the library prints each configuration it receives (tests)
};

class SpeechRuntime {
 public:
  // Loads libsherpa-onnx-c-api.so from `dir`. Fails with "speech runtime not found: ..."
  // or "speech runtime {found} found, this companion needs {kSpeechRuntimeVersion}".
  static std::expected<std::unique_ptr<SpeechRuntime>, std::string> load(const std::filesystem::path& dir);
  ~SpeechRuntime();

  // Creates the recogniser, the speaker embedding and one diarization per worker from the
  // model files (checked first). Call it once, before the calls below.
  std::expected<void, std::string> open(const SpeechModelFiles& files, const SpeechSettings& settings);

  // The calls below may run on several threads at once, each thread with its own `worker`
  // (0 .. settings.workers - 1): the diarization keeps state of its own while it works, the
  // recogniser and the embedding only per call. They print nothing of their own: a caller
  // that runs them holds a LibraryStep for the whole time (library_output.h), and a failure
  // is our sentence alone, which the caller completes with LibraryStep::explain.

  // Speaker turns of 16 kHz mono audio, by start time; speakers numbered within this audio.
  std::expected<std::vector<Turn>, std::string> diarize(size_t worker, const float* samples, size_t count);
  // The words of 16 kHz mono audio.
  std::expected<Recognized, std::string> recognize(const float* samples, size_t count);
  // The voice of 16 kHz mono audio of one speaker, as a vector of length 1: voices of one
  // speaker are near each other (their dot product near 1).
  std::expected<std::vector<float>, std::string> embed(const float* samples, size_t count);

  struct Api;

 private:
  SpeechRuntime() = default;
  void* library_ = nullptr;
  std::unique_ptr<Api> api_;
  const void* recognizer_ = nullptr;
  std::vector<const void*> diarizations_;  // one per worker
  const void* embedding_ = nullptr;
  std::string recognizer_models_;  // named in failures
  std::string speaker_models_;
};

}  // namespace morva
