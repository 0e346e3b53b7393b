#pragma once
// The walk over every recording folder, newest first: the start of the library list and of
// the append rule.
#include <filesystem>
#include <vector>

#include "src/core/result.h"
#include "src/storage/records.h"

namespace vorn::storage {

// Recording folders are the directories in HIDDEN/recordings (links followed) with a
// readable "meta.json"; everything else there is skipped silently. A missing recordings
// folder gives an empty list. Sorted by `createdAt` text, descending, byte by byte, stable
// (equal texts keep the listing order). Reads only "meta.json" and file metadata.
// Failures: "read recordings dir: {}" when the folder cannot be listed; the bare system
// message when one entry cannot be read.
Result<std::vector<LocalRecordingSummary>> list_recording_summaries(const std::filesystem::path& hidden_folder);

// The summary of one record, with the three file checks made in `folder`. With `unsure`
// given, it is set when a check could not tell (its file's metadata could not be read for
// another reason than its absence: an I/O error, a full descriptor table), so that a caller
// who keeps the summary reads it again.
LocalRecordingSummary summarize_recording(const RecordingMeta& meta, const std::filesystem::path& folder,
                                          bool* unsure = nullptr);

}  // namespace vorn::storage
