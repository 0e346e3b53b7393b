#pragma once
// The speech companion `morva-stt`, installed beside the program's executable, and its two
// modes: transcription (an audio file in, speaker segments out) and notes (a recording's
// transcript in, a note and an optional title out). This file fixes the command lines, how
// the child's output is read, the JSON documents of both modes and the normalisation of
// the transcription into numbered speakers and sorted segments.
//
// Nothing here logs, retries or keeps state: callers store or log the error texts. Runs
// are not serialised; any number may overlap.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "src/core/clock.h"
#include "src/core/json.h"
#include "src/core/result.h"
#include "src/storage/records.h"

namespace vorn::transcribe {

namespace asio = boost::asio;
namespace fs = std::filesystem;

inline constexpr std::string_view kCompanionName = "morva-stt";
// A notes run longer than this is killed.
inline constexpr std::chrono::seconds kNotesTimeLimit{1800};
// The most bytes kept of either output stream. A real transcript of many hours stays far
// below it; a companion that prints without end would otherwise fill the memory.
inline constexpr std::size_t kCompanionOutputLimit = 64 * 1024 * 1024;

struct SidecarOptions {
  // The companion to run; empty: `morva-stt` beside the executable, looked up on every run.
  std::optional<fs::path> program;
  Clock::Duration notes_time_limit = kNotesTimeLimit;
  std::size_t output_limit = kCompanionOutputLimit;
};

// The folder of /proc/self/exe joined with "morva-stt". "current_exe: {}" or
// "no parent dir for current_exe".
Result<fs::path> sidecar_exe_path();

// A speaker label as the companion writes it: a string, or a whole number 0..4294967295
// (kept as its decimal text, so 1 and "1" are one speaker).
struct SidecarSpeaker {
  std::string label;
};

struct SidecarSegment {
  SidecarSpeaker speaker;
  std::string text;
  double start = 0;
  double end = 0;
};

// The document of transcription mode.
struct SidecarTranscriptResult {
  std::string language;
  double duration_seconds = 0;  // read, not used
  std::vector<SidecarSegment> segments;
};

// One transcription run's result as the finalize stores it.
struct NormalizedTranscript {
  std::string language;
  std::vector<storage::Participant> participants;
  std::vector<storage::Segment> segments;
};

// The outcome of a notes run that ended well: the note (trimmed, may be empty) and the
// proposed title (trimmed; absent when empty).
struct NotesOutcome {
  std::string notes;
  std::optional<std::string> title;
};

// Segments sorted by start, then end (IEEE total order, stable); labels numbered in order of
// first appearance; participants "Speaker 1", "Speaker 2", ... Pure.
NormalizedTranscript normalize_sidecar_result(const SidecarTranscriptResult& result);

// Reads transcription mode's standard output. On failure: "parse transcript json: {} (stdout:
// {})" with the reader's text and the first 200 characters of the output.
Result<NormalizedTranscript> parse_transcription_output(std::string_view stdout_bytes);

// Reads notes mode's standard output: a {"notes", "title"?} document, or else the whole
// trimmed text as the note. Never fails.
NotesOutcome parse_notes_output(std::string_view stdout_bytes);

// `--audio AUDIO --models MODELS --format json`, no time limit. Failures: the path lookup's
// texts, "spawn {}: {}", "morva-stt failed: {}" (trimmed standard error), "parse transcript
// json: {} (stdout: {})", "morva-stt output exceeds the {}-byte limit".
asio::awaitable<Result<NormalizedTranscript>> run_speech_sidecar(SidecarOptions options, fs::path audio,
                                                                 fs::path models);

// `notes --transcript FOLDER/transcript.md --models MODELS`, killed after the time limit
// (measured on `clock`). Failures: the path lookup's texts, "spawn {}: {}", "morva-stt notes
// timed out after {}s", "morva-stt notes failed: {}", "morva-stt notes output exceeds the {}-byte
// limit".
asio::awaitable<Result<NotesOutcome>> run_notes_sidecar(SidecarOptions options, Clock& clock, fs::path recording_folder,
                                                        fs::path models);

}  // namespace vorn::transcribe

namespace vorn::json {

template <>
struct Decode<transcribe::SidecarSpeaker> {
  static ReadStatus read(Reader& r, transcribe::SidecarSpeaker& out);
};
template <>
struct Decode<transcribe::SidecarSegment> {
  static ReadStatus read(Reader& r, transcribe::SidecarSegment& out);
};
template <>
struct Decode<transcribe::SidecarTranscriptResult> {
  static ReadStatus read(Reader& r, transcribe::SidecarTranscriptResult& out);
};

}  // namespace vorn::json
