/*
 * Turns the recordings folder into a list of summaries, newest first. The walk reads the record in
 * each subfolder and, when that succeeds, lets summarize_recording copy its fields and check by
 * stat which files lie beside it. A folder whose record cannot be read is skipped, while a failure
 * of the listing itself ends the walk with an error.
 */
#include "src/storage/summaries.h"

#include <sys/stat.h>

#include <cerrno>

#include <algorithm>

#include <fmt/format.h>

#include "src/core/error.h"
#include "src/storage/files.h"
#include "src/storage/names.h"

namespace vorn::storage {

namespace {

// Whether `path` is there; a failure other than its absence sets `unsure`.
bool present(const std::filesystem::path& path, bool* unsure) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  // ENOENT and ENOTDIR both prove that the file is absent; an error such as EACCES leaves it open.
  // The flag is raised but never cleared here, so one flag can serve several checks in a row.
  if (unsure && errno != ENOENT && errno != ENOTDIR) *unsure = true;
  return false;
}

}  // namespace

LocalRecordingSummary summarize_recording(const RecordingMeta& meta, const std::filesystem::path& folder,
                                          bool* unsure) {
  LocalRecordingSummary summary;
  summary.id = meta.id;
  summary.title = meta.title;
  summary.created_at = meta.created_at;
  summary.duration_seconds = meta.duration_seconds;
  summary.status = meta.status;
  summary.last_clip_end_at = meta.last_clip_end_at;
  summary.audio_file = meta.audio_file;
  // With an attachment named, the list (src/vault) decides from the vault's Attachments.
  summary.has_audio = meta.audio_file.has_value() || present(folder / "recording.mp3", unsure);
  summary.has_note = present(folder / "qir-note.md", unsure);
  summary.has_transcript = present(folder / "transcript.md", unsure);
  return summary;
}

Result<std::vector<LocalRecordingSummary>> list_recording_summaries(const std::filesystem::path& hidden_folder) {
  namespace fs = std::filesystem;
  const fs::path recordings = recordings_folder(hidden_folder);
  std::vector<LocalRecordingSummary> summaries;
  if (!path_exists(recordings)) return summaries;

  std::error_code ec;
  fs::directory_iterator it(recordings, ec);
  if (ec) return fail(fmt::format("read recordings dir: {}", error_message(ec)));
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return fail(error_message(ec));
    const fs::path folder = it->path();
    if (!is_dir(folder)) continue;
    auto meta = read_recording_meta(folder);
    if (!meta) continue;  // a folder without a readable record is not a recording
    summaries.push_back(summarize_recording(*meta, folder));
  }
  // A failed increment makes the iterator equal to the end iterator, so the loop ends without
  // reaching its own check; without this one a listing cut short would pass as complete.
  if (ec) return fail(error_message(ec));
  std::stable_sort(
      summaries.begin(), summaries.end(),
      [](const LocalRecordingSummary& a, const LocalRecordingSummary& b) { return a.created_at > b.created_at; });
  return summaries;
}

}  // namespace vorn::storage
