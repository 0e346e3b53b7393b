#include "src/transcribe/draft_recovery.h"

#include <chrono>

#include <fmt/format.h>

#include "src/core/log.h"
#include "src/core/time.h"
#include "src/storage/draft.h"
#include "src/storage/files.h"
#include "src/storage/names.h"
#include "src/storage/pending_uploads.h"
#include "src/storage/records.h"
#include "src/transcribe/new_recording.h"

namespace vorn::transcribe {

namespace {

namespace fs = std::filesystem;

// The end of a capture from its start and its unpaused length (its start when unreadable).
std::string end_of(const storage::DraftRecord& record) {
  auto start = parse_rfc3339(record.started_at);
  if (!start) return record.started_at;
  return rfc3339_utc_millis(*start + std::chrono::seconds(record.duration_seconds));
}

Status keep_local(vault::RecordingStore& store, const storage::DraftRecord& record, std::span<const uint8_t> audio) {
  auto hidden = store.hidden_dir();
  if (!hidden) return fail(hidden.error());
  const storage::ClipInfo info{record.title, record.started_at, record.duration_seconds};
  // The draft goes only when its recording is there (the failure itself is logged).
  if (!save_failed_clip(store, *hidden, ClipAudio{audio, std::nullopt}, info, std::string(kRecordingInterrupted)))
    return fail(fmt::format("recording {} was not written", storage::recording_id_from_timestamp(record.started_at)));
  return ok();
}

Status keep_for_upload(vault::RecordingStore& store, const storage::DraftRecord& record,
                       std::span<const uint8_t> audio) {
  storage::PendingUploadMeta meta;
  meta.created_at = record.started_at;
  meta.start_at = record.started_at;
  meta.end_at = end_of(record);
  meta.duration_seconds = record.duration_seconds;
  meta.meeting_id = record.meeting_id;
  auto kept = storage::buffer_pending_audio(store.env(), audio, meta);
  if (!kept) return fail(kept.error());
  return ok();
}

void keep_draft(vault::RecordingStore& store, const storage::LeftDraft& draft, std::vector<std::string>& lines) {
  const std::string name = draft.audio.filename().string();
  auto say = [&lines](std::string line) {
    log_line(line);
    lines.push_back(std::move(line));
  };
  if (!draft.record)
    return say(fmt::format("draft {}: kept as it is, it cannot be read: {}", name, draft.record.error()));
  std::vector<uint8_t> audio;
  if (auto read = storage::append_file(draft.audio, audio); !read)
    return say(fmt::format("draft {}: kept as it is, it cannot be read: {}", name, read.error().message()));
  const std::size_t whole = storage::whole_frames_length(audio);
  if (whole == 0 && !audio.empty()) return say(fmt::format("draft {}: kept as it is, it holds no MP3 frame", name));
  if (whole > 0) {
    std::span<const uint8_t> frames(audio.data(), whole);
    Status kept = draft.record->backend == "local" ? keep_local(store, *draft.record, frames)
                                                   : keep_for_upload(store, *draft.record, frames);
    if (!kept) return say(fmt::format("draft {}: kept as it is, its audio could not be saved: {}", name, kept.error()));
  }
  if (auto removed = storage::remove_draft(draft); !removed) say(fmt::format("draft {}: {}", name, removed.error()));
  if (whole == 0) return say(fmt::format("draft {}: held no audio; removed", name));
  say(fmt::format("draft {}: {} bytes of an interrupted recording kept{}", name, whole,
                  draft.record->backend == "local" ? " as a failed recording" : " for upload"));
}

}  // namespace

std::vector<std::string> recover_recording_drafts(vault::RecordingStore& store) {
  std::vector<std::string> lines;
  auto root = store.data_root_dir();
  if (!root) return lines;
  for (const storage::LeftDraft& draft : storage::list_left_drafts(*root)) {
    if (store.drafts().is_open(draft.audio)) continue;
    keep_draft(store, draft, lines);
  }
  return lines;
}

std::vector<std::string> keep_drafts_of_lost_page(vault::RecordingStore& store) {
  (void)store.drafts().close_all();
  return recover_recording_drafts(store);
}

}  // namespace vorn::transcribe
