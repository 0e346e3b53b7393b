#pragma once
// What becomes of the drafts (storage/draft.h) of recordings that did not reach their
// finalize: the program was killed, crashed or lost power, or the recorder's page ended.
// Each draft, as its whole MP3 frames (damage skipped), becomes what the user sees and can act on:
//   local back end   a recording of its own, "failed" with kRecordingInterrupted, so that
//                    the library offers its retry; its id is that of its own start time, or
//                    when a recording holds that id, of the nearest free second (its stored
//                    createdAt moved to that second, so that the retry's id check holds);
//   cloud back end   a recording kept for upload, listed with the pending uploads.
// Recovery only adds: no recording, attachment, kept upload or other draft is replaced. A
// draft whose audio a recording already holds (marked so by the finalize, or the recording
// of its start holding its bytes) is only removed; audio without a record is kept as a
// local recording of the start its name gives. Nothing is transcribed or uploaded without
// the user's click. The draft's files go only once its audio is kept; a draft that cannot
// be read is left where it is and logged.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "src/vault/recording_store.h"

namespace vorn::transcribe {

inline constexpr std::string_view kRecordingInterrupted =
    "recording interrupted: the program ended while it was recording; the audio up to then is kept";

// The title of a recording kept from audio that had no record.
inline constexpr std::string_view kRecoveredTitle = "Recovered recording";

// A draft whose audio could not be saved (a full disk, a vault that refuses writes): it stays
// where it is, and the user is told.
struct UnsavedDraft {
  std::string title;
  std::string started_at;
  uint64_t bytes = 0;  // the space its audio needs
  std::string error;
  uint64_t duration_seconds = 0;
};

// Keeps every draft in the data root that no page of this process is writing; one log line
// per draft, also returned. The drafts that could not be saved go to `unsaved` when given,
// and their number to the store's draft book (unsaved_drafts()). Blocking.
std::vector<std::string> recover_recording_drafts(vault::RecordingStore& store,
                                                  std::vector<UnsavedDraft>* unsaved = nullptr);

// The failure text of a finalize of the recording that starts at `created_at`: `error`, and
// when the audio waits in memory for room (`held`) or a draft still holds it, that it is
// kept and when it is saved.
std::string finalize_failure_text(vault::RecordingStore& store, std::string_view created_at, std::string_view error,
                                  bool held = false);

// The desktop notification that tells of a draft that could not be saved.
std::string unsaved_draft_notification_body(const UnsavedDraft& draft);

// Closes the drafts of a recorder page that is gone and keeps them at once. Blocking.
std::vector<std::string> keep_drafts_of_lost_page(vault::RecordingStore& store);

}  // namespace vorn::transcribe
