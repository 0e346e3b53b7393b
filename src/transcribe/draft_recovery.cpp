#include "src/transcribe/draft_recovery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>

#include <fmt/format.h>

#include "src/core/atomic_write.h"
#include "src/core/error.h"
#include "src/core/fd.h"
#include "src/core/log.h"
#include "src/core/time.h"
#include "src/storage/draft.h"
#include "src/storage/files.h"
#include "src/storage/names.h"
#include "src/storage/pending_uploads.h"
#include "src/storage/records.h"
#include "src/transcribe/new_recording.h"
#include "src/transcribe/transcriber.h"
#include "src/vault/notes.h"

namespace vorn::transcribe {

namespace {

namespace fs = std::filesystem;

// The end of a capture from its start and its unpaused length (its start when unreadable).
std::string end_of(const storage::DraftRecord& record) {
  auto start = parse_rfc3339(record.started_at);
  if (!start) return record.started_at;
  return rfc3339_utc_millis(*start + std::chrono::seconds(record.duration_seconds));
}

// A start time `offset` seconds from `start`, as recording_id_from_timestamp reads it.
std::string shifted(std::string_view text, std::chrono::system_clock::time_point start, int offset) {
  if (offset == 0) return std::string(text);
  return rfc3339_utc_millis(start + std::chrono::seconds(offset));
}

// The offsets a recovered draft tries for its start, nearest first: later seconds while they
// stay before this process started (a recording made now takes ids from then on), then
// earlier ones.
std::vector<int> offsets_to_try(std::chrono::system_clock::time_point start) {
  constexpr int kMost = 3600;
  const auto started = std::chrono::file_clock::to_sys(process_start_time());
  std::vector<int> offsets{0};
  for (int k = 1; k < kMost && start + std::chrono::seconds(k) < started; ++k) offsets.push_back(k);
  for (int k = 1; int(offsets.size()) < kMost; ++k) offsets.push_back(-k);
  return offsets;
}

// A start for the recovered recording whose id no recording holds, with its folder made, so
// that nothing of another recording is replaced: the draft's own start when its id is free.
// Never an id that a recording being made now has.
Result<std::string> claim_free_start(vault::RecordingStore& store, const fs::path& hidden,
                                     std::string_view started_at) {
  const fs::path recordings = storage::recordings_folder(hidden);
  if (auto made = storage::create_dirs(recordings); !made) return fail(made.error().message());
  auto start = parse_rfc3339(started_at);
  if (!start) return fail(fmt::format("the draft's start does not read: {}", started_at));
  for (int offset : offsets_to_try(*start)) {
    std::string candidate = shifted(started_at, *start, offset);
    std::string id = storage::recording_id_from_timestamp(candidate);
    if (!storage::validate_recording_id(id) || store.drafts().holds_recording_id(id)) continue;
    if (::mkdir((recordings / id).c_str(), 0755) == 0) return candidate;
    if (errno != EEXIST) return fail(fmt::format("create recording dir: {}", errno_message(errno)));
  }
  return fail("no free recording id near its start");
}

// Whether the bytes of `audio` stand in the open file `fd` (of `size` bytes) from `at` on.
bool holds_at(int fd, uint64_t size, uint64_t at, std::span<const uint8_t> audio) {
  if (size < at || size - at < audio.size()) return false;
  std::vector<uint8_t> piece(std::min<std::size_t>(audio.size(), 1 << 20));
  for (std::size_t done = 0; done < audio.size();) {
    ssize_t got = ::pread(fd, piece.data(), std::min(piece.size(), audio.size() - done), off_t(at + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || !std::equal(piece.begin(), piece.begin() + got, audio.begin() + std::ptrdiff_t(done))) return false;
    done += std::size_t(got);
  }
  return true;
}

// Whether the bytes of `audio` stand in the file somewhere after its first byte: each place its
// first bytes are found is read through (holds_at), in pieces of a bounded size.
bool held_after_start(int fd, uint64_t size, std::span<const uint8_t> audio) {
  const std::size_t probe_length = std::min<std::size_t>(audio.size(), 4096);
  const std::span<const uint8_t> probe = audio.first(probe_length);
  const std::boyer_moore_horspool_searcher searcher(probe.begin(), probe.end());
  constexpr std::size_t kWindow = 1 << 20;
  std::vector<uint8_t> window(kWindow + probe_length);
  for (uint64_t from = 1; from + audio.size() <= size; from += kWindow) {
    const std::size_t wanted = std::size_t(std::min<uint64_t>(window.size(), size - from));
    std::size_t held = 0;
    while (held < wanted) {
      ssize_t got = ::pread(fd, window.data() + held, wanted - held, off_t(from + held));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      held += std::size_t(got);
    }
    for (auto it = window.begin(); it != window.begin() + std::ptrdiff_t(held);) {
      it = std::search(it, window.begin() + std::ptrdiff_t(held), searcher);
      if (it == window.begin() + std::ptrdiff_t(held)) break;
      const uint64_t at = from + uint64_t(it - window.begin());
      // A place past this window's own stretch is the next window's.
      if (at >= from + kWindow) break;
      if (holds_at(fd, size, at, audio)) return true;
      ++it;
    }
  }
  return false;
}

// Whether the recording of the draft's own start already holds the draft's audio: the
// finalize committed and was ended before it could mark the draft, or it kept the audio as
// a failed recording (a clip that could not join its target) and left the draft. A capture
// continued after a failed finalize is held after the captures before it; the first from
// the first byte. Read in pieces, no further than the recording's audio.
bool held_by_its_recording(vault::RecordingStore& store, const fs::path& hidden, const storage::DraftRecord& record,
                           std::span<const uint8_t> audio) {
  const fs::path folder =
      storage::recordings_folder(hidden) / storage::recording_id_from_timestamp(record.recording_started_at);
  auto meta = storage::read_recording_meta(folder);
  // Another capture of the same second (the same silence encodes to the same bytes) is
  // not this one: the finalize stores the recording's start as it was given.
  if (!meta || meta->created_at != record.recording_started_at) return false;
  fs::path stored = folder / kLocalAudioFile;
  if (meta->audio_file) {
    auto vault = store.vault_dir();
    if (!vault || !storage::validate_audio_filename(*meta->audio_file)) return false;
    stored = vault::attachment_path(*vault, *meta->audio_file);
  }
  Fd fd(::open(stored.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const uint64_t size = uint64_t(st.st_size);
  if (holds_at(fd.get(), size, 0, audio)) return true;
  if (record.started_at == record.recording_started_at || audio.empty()) return false;
  return held_after_start(fd.get(), size, audio);
}

// Whether the place a marked draft names holds its recording: a record that reads, or a
// kept upload of its start.
bool saved_where_marked(vault::RecordingStore& store, const fs::path& hidden, const storage::DraftRecord& record) {
  if (record.backend == "local") {
    if (!storage::validate_recording_id(*record.saved_in)) return false;
    return bool(storage::read_recording_meta(storage::recordings_folder(hidden) / *record.saved_in));
  }
  auto pending = storage::list_pending_uploads(store.env());
  if (!pending) return false;
  return std::any_of(pending->begin(), pending->end(),
                     [&](const storage::PendingUploadMeta& meta) { return meta.created_at == *record.saved_in; });
}

// The draft's record names where its audio is going before it goes there, so that a kill
// after the save leaves a draft the next start only removes (the place is checked then).
void mark_draft(const storage::LeftDraft& draft, const storage::DraftRecord& record) {
  if (auto written = write_file_atomic(draft.record_file, json::to_pretty(record.to_json()), FileAccess::kPrivate);
      !written)
    log_line(fmt::format("mark draft {}: {}", draft.audio.filename().string(), written.error()));
}

Status keep_local(vault::RecordingStore& store, const fs::path& hidden, const storage::LeftDraft& draft,
                  storage::DraftRecord& record, std::span<const uint8_t> audio) {
  auto start = claim_free_start(store, hidden, record.started_at);
  if (!start) return fail(start.error());
  const std::string id = storage::recording_id_from_timestamp(*start);
  const fs::path folder = storage::recordings_folder(hidden) / id;
  record.saved_in = id;
  mark_draft(draft, record);
  const storage::ClipInfo info{record.title, *start, record.duration_seconds};
  // The draft goes only when its recording is there (the failure itself is logged).
  std::string why;
  if (!save_failed_clip(store, hidden, ClipAudio{audio, std::nullopt}, info, std::string(kRecordingInterrupted),
                        nullptr, &why)) {
    ::rmdir(folder.c_str());  // only when empty
    return fail(fmt::format("recording {} was not written: {}", id, why));
  }
  return ok();
}

Status keep_for_upload(vault::RecordingStore& store, const storage::LeftDraft& draft, storage::DraftRecord& record,
                       std::span<const uint8_t> audio) {
  auto pending = storage::list_pending_uploads(store.env());
  if (!pending) return fail(pending.error());
  auto start = parse_rfc3339(record.started_at);
  std::string created_at = record.started_at;
  // A kept upload of the same start is another recording's: this one takes a free second.
  for (int offset = 1; start && std::any_of(pending->begin(), pending->end(),
                                            [&](const auto& meta) {
                                              return storage::pending_id_from_timestamp(meta.created_at) ==
                                                     storage::pending_id_from_timestamp(created_at);
                                            });
       ++offset)
    created_at = shifted(record.started_at, *start, offset);
  storage::PendingUploadMeta meta;
  meta.created_at = created_at;
  meta.start_at = created_at;
  storage::DraftRecord shifted_record = record;
  shifted_record.started_at = created_at;
  meta.end_at = end_of(shifted_record);
  meta.duration_seconds = record.duration_seconds;
  meta.meeting_id = record.meeting_id;
  record.saved_in = created_at;
  mark_draft(draft, record);
  auto kept = storage::buffer_pending_audio(store.env(), audio, meta);
  if (!kept) return fail(kept.error());
  return ok();
}

// The record a draft without one gets: its start from its name, the local back end (kept
// as a recording the user can retry or delete), its length from its frames.
Result<storage::DraftRecord> record_from_name(const fs::path& audio_file, std::span<const uint8_t> frames) {
  std::string stem = audio_file.stem().string();
  // 2024-05-01T10-30-00.250Z -> 2024-05-01T10:30:00.250Z
  const auto t = stem.find('T');
  if (t == std::string::npos || stem.size() < t + 9) return fail(fmt::format("its name is no start: {}", stem));
  stem[t + 3] = ':';
  stem[t + 6] = ':';
  if (!parse_rfc3339(stem)) return fail(fmt::format("its name is no start: {}", stem));
  storage::DraftRecord record;
  record.started_at = stem;
  record.recording_started_at = stem;
  record.title = std::string(kRecoveredTitle);
  record.backend = "local";
  record.duration_seconds = storage::frames_seconds(frames);
  return record;
}

void keep_draft(vault::RecordingStore& store, const fs::path& hidden, const storage::LeftDraft& draft,
                std::vector<std::string>& lines, std::vector<UnsavedDraft>& unsaved) {
  const std::string name = draft.audio.filename().string();
  auto say = [&lines](std::string line) {
    log_line(line);
    lines.push_back(std::move(line));
  };
  if (!draft.record && !draft.record_missing)
    return say(fmt::format("draft {}: kept as it is, it cannot be read: {}", name, draft.record.error()));
  auto audio = storage::read_draft_file(draft.audio, storage::kMaxDraftBytes);
  if (!audio) return say(fmt::format("draft {}: kept as it is, it cannot be read: {}", name, audio.error()));
  const std::vector<uint8_t> frames = storage::whole_frames(*audio);
  if (frames.empty() && !audio->empty())
    return say(fmt::format("draft {}: kept as it is, it holds no MP3 frame", name));
  auto read_record = draft.record_missing ? record_from_name(draft.audio, frames) : draft.record;
  if (!read_record)
    return say(fmt::format("draft {}: kept as it is, it has no record and {}", name, read_record.error()));
  storage::DraftRecord record = std::move(*read_record);
  auto removed = [&](std::string what) {
    if (auto gone = storage::remove_draft(draft); !gone) return say(fmt::format("draft {}: {}", name, gone.error()));
    say(fmt::format("draft {}: {}; removed", name, what));
  };
  if (record.saved_in && saved_where_marked(store, hidden, record))
    return removed(fmt::format("its audio was saved in {}", *record.saved_in));
  if (frames.empty()) return removed("held no audio");
  if (record.backend == "local" && held_by_its_recording(store, hidden, record, frames))
    return removed("its recording holds its audio");
  const std::string wanted = record.started_at;
  Status kept = record.backend == "local" ? keep_local(store, hidden, draft, record, frames)
                                          : keep_for_upload(store, draft, record, frames);
  if (!kept) {
    unsaved.push_back(UnsavedDraft{record.title, wanted, frames.size(), kept.error(), record.duration_seconds});
    return say(fmt::format("draft {}: kept as it is, its audio could not be saved: {}", name, kept.error()));
  }
  if (auto gone = storage::remove_draft(draft); !gone) say(fmt::format("draft {}: {}", name, gone.error()));
  std::string place = record.backend == "local" ? fmt::format(" as a failed recording ({})", *record.saved_in)
                                                : fmt::format(" for upload as {}", *record.saved_in);
  if (record.backend == "local" && storage::recording_id_from_timestamp(wanted) != *record.saved_in)
    place += fmt::format(" (its own id {} is another recording's)", storage::recording_id_from_timestamp(wanted));
  if (draft.record_missing) place += " (it had no record)";
  say(fmt::format("draft {}: {} bytes of an interrupted recording kept{}", name, frames.size(), place));
}

std::vector<std::string> recover_drafts_of(vault::RecordingStore& store, std::vector<UnsavedDraft>& unsaved) {
  std::vector<std::string> lines;
  auto root = store.data_root_dir();
  if (!root) return lines;
  std::lock_guard one_at_a_time(store.drafts().recovery_mutex());
  storage::DraftsFolder folder = storage::read_drafts_folder(*root);
  if (folder.problem) {
    log_line(*folder.problem);
    lines.push_back(*folder.problem);
  }
  // A record whose audio went is what a kill between a draft's two removals left.
  for (const fs::path& record : folder.lone_records) {
    if (storage::path_exists(fs::path(record).replace_extension(".mp3"))) continue;
    if (auto gone = storage::remove_file_if_present(record); gone)
      log_line(fmt::format("draft record {}: its audio is gone; removed", record.filename().string()));
  }
  if (folder.drafts.empty()) return lines;
  auto hidden = store.hidden_dir();
  for (const storage::LeftDraft& draft : folder.drafts) {
    if (store.drafts().is_open(draft.audio)) continue;
    if (!hidden) {
      std::string line = fmt::format("draft {}: kept as it is, its audio could not be saved: {}",
                                     draft.audio.filename().string(), hidden.error());
      log_line(line);
      lines.push_back(std::move(line));
      continue;
    }
    keep_draft(store, *hidden, draft, lines, unsaved);
  }
  return lines;
}

}  // namespace

std::string unsaved_draft_notification_body(const UnsavedDraft& draft) {
  const std::string title = draft.title.empty() ? std::string(kRecoveredTitle) : draft.title;
  const uint64_t mib = (draft.bytes + (1 << 20) - 1) >> 20;
  return fmt::format("\"{}\" of {} could not be saved ({}). Its audio is kept and is saved as soon as {} MB are free.",
                     title, draft.started_at, draft.error, mib);
}

std::vector<std::string> recover_recording_drafts(vault::RecordingStore& store, std::vector<UnsavedDraft>* unsaved) {
  std::vector<UnsavedDraft> not_saved;
  std::vector<std::string> lines = recover_drafts_of(store, not_saved);
  std::vector<storage::WaitingRecording> waiting;
  for (const UnsavedDraft& draft : not_saved) {
    const std::string title = draft.title.empty() ? std::string(kRecoveredTitle) : draft.title;
    waiting.push_back({title, draft.started_at, draft.duration_seconds, draft.bytes,
                       fmt::format("{}; the audio is kept as a draft and is saved by itself as soon as {} MB are free",
                                   draft.error, (draft.bytes + (1 << 20) - 1) >> 20)});
  }
  store.drafts().set_unsaved_drafts(std::move(waiting));
  if (unsaved) *unsaved = std::move(not_saved);
  return lines;
}

std::string finalize_failure_text(vault::RecordingStore& store, std::string_view created_at, std::string_view error,
                                  bool held) {
  if (held)
    return fmt::format("{}; the recording is kept in memory and is saved by itself as soon as the disk has room",
                       error);
  if (!store.drafts().holds_recording_id(storage::recording_id_from_timestamp(created_at))) return std::string(error);
  return fmt::format("{}; the audio is kept as a draft and is saved as soon as there is room", error);
}

std::vector<std::string> keep_drafts_of_lost_page(vault::RecordingStore& store) {
  (void)store.drafts().close_all();
  return recover_recording_drafts(store);
}

}  // namespace vorn::transcribe
