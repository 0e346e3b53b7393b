#include "src/transcribe/recovery.h"

#include <algorithm>

#include <fmt/format.h>

#include "src/core/log.h"
#include "src/storage/files.h"
#include "src/storage/intent.h"
#include "src/storage/names.h"
#include "src/storage/records.h"
#include "src/transcribe/new_recording.h"
#include "src/transcribe/transcriber.h"

namespace vorn::transcribe {

namespace {

namespace fs = std::filesystem;

using storage::Intent;
using storage::Job;
using storage::RecordingStatus;

// Settles the job of one intent record whose steps are complete.
void settle(vault::RecordingStore& store, const fs::path& hidden, const fs::path& folder, Intent& intent,
            std::vector<std::string>& lines) {
  const std::string id = folder.filename().string();
  switch (intent.job()) {
    case Job::kAppend: {
      const fs::path clip = folder / kAppendClipFile;
      if (!intent.record().clip || !storage::is_regular(clip)) return;
      std::string error = fmt::format("append interrupted: the program ended before the clip joined recording {}", id);
      save_failed_clip(store, hidden, ClipAudio{{}, clip}, *intent.record().clip, error, &intent);
      lines.push_back(fmt::format("recording {}: the clip of an interrupted append is kept as recording {}", id,
                                  storage::recording_id_from_timestamp(intent.record().clip->created_at)));
      return;
    }
    case Job::kNotes: {
      auto meta = storage::read_recording_meta(folder);
      if (!meta) return;
      meta->notes_error = std::string(kNotesInterrupted);
      if (auto written = storage::write_recording_meta(store.environment(), folder, *meta); !written) {
        lines.push_back(fmt::format("recording {}: mark interrupted notes: {}", id, written.error()));
        return;
      }
      lines.push_back(fmt::format("recording {}: interrupted notes generation marked failed", id));
      return;
    }
    case Job::kFinalize:
    case Job::kRename:
      return;  // the record's status tells the rest
  }
}

// Only a folder with an intent record had a job under way when the process ended: every job
// that changes a recording writes its record first and removes it last, and a job that could
// not write its outcome keeps it (Intent::hold), so a folder without one is as its job left it.
void recover_folder(vault::RecordingStore& store, const fs::path& hidden, const fs::path& folder,
                    const std::vector<fs::path>& intents, std::vector<std::string>& lines) {
  const std::string id = folder.filename().string();
  for (const fs::path& path : intents) {
    auto intent = Intent::read(path);
    if (!intent) {
      lines.push_back(fmt::format("recording {}: removed an unreadable intent record: {}", id, intent.error()));
      (void)storage::remove_file_if_present(path);
      continue;
    }
    auto redone = storage::redo_steps(*intent);
    if (!redone) {
      // A record naming files outside its recording was not written by this program: none
      // of it is done, and it is kept aside for whoever wants to know where it came from.
      auto aside = storage::set_intent_aside(path);
      lines.push_back(fmt::format("recording {}: refused an intent record ({}); {}", id, redone.error(),
                                  aside ? fmt::format("kept as {}", aside->filename().string())
                                        : fmt::format("setting it aside failed: {}", aside.error())));
      continue;
    }
    if (*redone > 0)
      lines.push_back(fmt::format("recording {}: completed an interrupted {} ({} of its steps)", id,
                                  storage::to_text(intent->job()), *redone));
    settle(store, hidden, folder, *intent, lines);
    intent->finish();
  }
  // No job runs at start: a recording still being transcribed was cut off.
  auto meta = storage::read_recording_meta(folder);
  if (!meta || (meta->status != RecordingStatus::kTranscribing && meta->status != RecordingStatus::kRecording)) return;
  meta->status = RecordingStatus::kFailed;
  meta->error = std::string(kTranscriptionInterrupted);
  if (auto written = storage::write_recording_meta(store.environment(), folder, *meta); !written) {
    lines.push_back(fmt::format("recording {}: mark interrupted transcription: {}", id, written.error()));
    return;
  }
  lines.push_back(fmt::format("recording {}: interrupted transcription marked failed", id));
}

}  // namespace

std::vector<std::string> recover_interrupted_jobs(vault::RecordingStore& store) {
  std::vector<std::string> lines;
  auto hidden = store.hidden_dir();
  if (!hidden) return lines;
  // Found by name alone: a folder's entries are listed, no file is read unless a record is
  // there, so a start over thousands of recordings reads none of their records.
  std::vector<std::pair<fs::path, std::vector<fs::path>>> found;
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(storage::recordings_folder(*hidden), ec)) {
    // A link in the place of a recording folder was not made here: nothing is done through it.
    if (!storage::is_dir_no_follow(entry.path())) continue;
    auto intents = storage::intent_records_in(entry.path());
    if (!intents.empty()) found.emplace_back(entry.path(), std::move(intents));
  }
  std::sort(found.begin(), found.end());
  for (const auto& [folder, intents] : found) recover_folder(store, *hidden, folder, intents, lines);
  for (const auto& line : lines) log_line(line);
  return lines;
}

}  // namespace vorn::transcribe
