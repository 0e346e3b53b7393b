#pragma once
// Transcription mode: an MP3 in, the companion's JSON document of speaker turns out.
//
// The recording is read and worked on in windows of a few minutes, never held whole: the
// reader decodes the next window while workers tell the speakers of the last ones apart and
// recognise their turns, so a recording of hours takes about its decoding's time and the
// memory of a few windows. A window ends at its quietest moment near its end (a turn is not
// cut mid-word), and the speakers of each window are known again in the next by their
// voices (speaker embeddings).
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "companion/speech_runtime.h"

namespace morva {

// The language written when the recogniser names none: the locked recogniser is
// multilingual and does not say which language it heard, so "und" (undetermined).
inline constexpr const char* kUnnamedLanguage = "und";
// A turn longer than this is cut at its quietest moment near the end: the recogniser's
// memory grows with the length it is given, and its accuracy falls on long stretches.
inline constexpr double kLongestPiece = 30.0;
inline constexpr double kShortestPiece = 15.0;
// A window of the recording: long enough for the diarization to see each speaker several
// times, short enough that the last one, worked on after the decoding, adds little to the
// run. It ends at its quietest 100 ms in its last kWindowCutSpan seconds.
inline constexpr double kWindowSeconds = 180.0;
inline constexpr double kWindowCutSpan = 30.0;

struct Piece {
  size_t begin = 0;  // samples
  size_t end = 0;
};

// Splits [begin, end) of `samples` into pieces of at most kLongestPiece seconds, each cut
// at the quietest 100 ms between kShortestPiece and kLongestPiece from the piece's start.
std::vector<Piece> split_at_pauses(const float* samples, size_t begin, size_t end);

struct TranscribeOptions {
  std::filesystem::path audio;
  std::filesystem::path models;
  std::filesystem::path runtime_dir;  // where the speech runtime's libraries are
  SpeechSettings settings;
  bool timings = false;                    // print how long each stage took on standard error
  double window_seconds = kWindowSeconds;  // tests make it short, to see several windows
};

// Threads for the speech models under `models`: default_threads(), but one per 128 MB of
// the recogniser's encoder at least (see threads_for in notes.cpp: for small models the
// threads' meetings cost more than the work they share).
int speech_threads(const std::filesystem::path& models);
// Windows worked on at once: the machine's share (default_threads) over each model's threads.
int speech_workers(int threads);

// The JSON document, or the message for standard error.
std::expected<std::string, std::string> transcribe(const TranscribeOptions& options);

}  // namespace morva
