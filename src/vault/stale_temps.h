#pragma once
// The start-up sweep of the temporary siblings that an atomic write killed half-way leaves
// behind (".<name>.<16 hex digits>.tmp", as large as the file it was to become), and of the
// empty recording folders a write killed before its first file (or an earlier version's
// failed write) left.
#include <filesystem>
#include <vector>

#include "src/vault/recording_store.h"

namespace vorn::vault {

// The folders the program writes through its atomic write: the vault's top level, its
// Attachments, every recording folder under .vorn/recordings (real folders, not links), the data root's pending-uploads
// and models folders, its drafts folder (a real folder, not a link), and `settings_folder`. A folder that cannot be
// found is left out.
std::vector<fs::path> atomic_write_folders(const RecordingStore& store, const fs::path& settings_folder);

// Removes, in each of those folders and nowhere else, the temporaries older than `before`
// (see remove_stale_atomic_temps); each removal is one log line. Returns the paths removed.
// Blocking; run after the vault layout is ensured.
std::vector<fs::path> remove_stale_temporaries(const RecordingStore& store, const fs::path& settings_folder,
                                               fs::file_time_type before);

// Removes the recording folders under VAULT/.vorn/recordings that are empty (real folders
// only, never through a link; one that holds any file stays); each removal is one log line.
// Returns the folders removed. Blocking; run after remove_stale_temporaries, before any job.
std::vector<fs::path> remove_empty_recording_folders(const RecordingStore& store);

}  // namespace vorn::vault
