#pragma once
// What becomes of the drafts (storage/draft.h) of recordings that did not reach their
// finalize: the program was killed, crashed or lost power, or the recorder's page ended.
// Each draft, cut to its last whole MP3 frame, becomes what the user sees and can act on:
//   local back end   a recording of its own (its own start time as id), "failed" with
//                    kRecordingInterrupted, so that the library offers its retry;
//   cloud back end   a recording kept for upload, listed with the pending uploads.
// Nothing is transcribed or uploaded without the user's click. The draft's files go only
// once its audio is kept; a draft that cannot be read is left where it is and logged.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "src/vault/recording_store.h"

namespace vorn::transcribe {

inline constexpr std::string_view kRecordingInterrupted =
    "recording interrupted: the program ended while it was recording; the audio up to then is kept";

// Keeps every draft in the data root that no page of this process is writing; one log line
// per draft, also returned. Blocking.
std::vector<std::string> recover_recording_drafts(vault::RecordingStore& store);

// Closes the drafts of a recorder page that is gone and keeps them at once. Blocking.
std::vector<std::string> keep_drafts_of_lost_page(vault::RecordingStore& store);

}  // namespace vorn::transcribe
