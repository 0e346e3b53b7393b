#pragma once
// What a start does for the recordings a killed process left half-way: each intent record
// (storage/intent.h) has the steps of its cut-off change completed and its job settled, so
// that every recording is one the library shows and the user can act on. Nothing is run
// again by itself: a job that was running is only marked failed, and the library offers
// its retry.
//   finalize or retry   the record, still "transcribing", becomes "failed" with
//                       kTranscriptionInterrupted (as does a recording with an intent
//                       record found "transcribing" or "recording", since no job runs at
//                       start);
//   append              a clip still in its clip file did not join its target: it becomes a
//                       "failed" recording of its own (its audio moved, never copied);
//   notes run           the record's `notesError` becomes kNotesInterrupted;
//   re-titling          nothing beyond its steps.
#include <string>
#include <string_view>
#include <vector>

#include "src/vault/recording_store.h"

namespace vorn::transcribe {

inline constexpr std::string_view kTranscriptionInterrupted =
    "transcription interrupted: the program ended before it finished";
inline constexpr std::string_view kNotesInterrupted =
    "notes generation interrupted: the program ended before it finished";

// Looks for intent records in every recording folder of the current vault, by their names,
// and reads only the recordings that hold one: every job writes its record before it changes
// anything and removes it last, and keeps it when it could not write its outcome, so a
// recording without one has no job to settle. One log line per recording it changed, also
// returned. Call at start, before any job runs and before the stale temporary files are
// removed (a cut-off change may still need some). Blocking.
std::vector<std::string> recover_interrupted_jobs(vault::RecordingStore& store);

}  // namespace vorn::transcribe
