#pragma once
// The ten page commands of the library over local recordings. Each checks `id`
// ("invalid recording id: {}") before it builds a path, runs to its end on the calling
// thread (blocking file work) and replies once; failures are the page's texts.
//
// Names read back from "meta.json" (the attachment's `audioFile`) are checked exactly like
// names from the page before they reach a path.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/result.h"
#include "src/host/facilities.h"
#include "src/storage/records.h"
#include "src/vault/recording_store.h"

namespace vorn::vault {

// Size limits, all inclusive, judged from the file's metadata before any byte is read.
inline constexpr uint64_t kTextReadCap = 16'777'216;      // transcript read, user note read
inline constexpr uint64_t kNoteWriteCap = 16'777'216;     // user note write (UTF-8 bytes)
inline constexpr uint64_t kAudioReadCap = 1'073'741'824;  // audio read
inline constexpr std::size_t kTitleCharacters = 40;       // rename, after trimming

// `list_local_recordings`: the walk of the vault's recordings, newest first, with `hasNote`
// also true for a vault note naming the recording and `hasAudio` following the vault
// attachment when the record names one.
Result<std::vector<storage::LocalRecordingSummary>> list_local_recordings(const RecordingStore& store);
// The same list as the page gets it: the compact JSON array of the summaries' JSON forms,
// put together from each recording's text kept in the listing cache (listing_cache.h).
Result<std::string> list_local_recordings_json(const RecordingStore& store);

// `local_recording_status`
Result<storage::RecordingStatusReport> local_recording_status(const RecordingStore& store, std::string_view id);

// `rename_local_recording`: trims the title ("title must not be empty", "title must be 40
// characters or fewer"), then re-titles the vault note and attachment and stores the title,
// all under the recording's record lock (a job rewriting the record at the same time never
// undoes the rename, and the rename never undoes the job's change).
Status rename_local_recording(RecordingStore& store, std::string_view id, std::string_view title);

// `read_recording_file`: `kind` "note" or "transcript"; absent when there is no such file.
Result<std::optional<std::string>> read_recording_file(const RecordingStore& store, std::string_view id,
                                                       std::string_view kind);

// `open_recording_file`: hands the file to the opener ("recording file not found: {}" with
// the path when it is missing; an opener failure is returned as its own text).
Status open_recording_file(const RecordingStore& store, host::Opener& opener, std::string_view id,
                           std::string_view kind);

// `read_recording_audio`: the attachment named by the record, else "recording.mp3" of the
// recording folder; the raw bytes.
Result<std::vector<uint8_t>> read_recording_audio(const RecordingStore& store, std::string_view id);

// `read_recording_note`, `write_recording_note`, `read_recording_note_title`,
// `write_recording_note_title`: the user's own note ("user-note.md") and its title
// ("user-note-title.txt"); a missing file reads as "".
Result<std::string> read_recording_note(const RecordingStore& store, std::string_view id);
Status write_recording_note(const RecordingStore& store, std::string_view id, std::string_view markdown);
Result<std::string> read_recording_note_title(const RecordingStore& store, std::string_view id);
Status write_recording_note_title(const RecordingStore& store, std::string_view id, std::string_view title);

}  // namespace vorn::vault
