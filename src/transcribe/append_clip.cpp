// The append of a clip to a recent recording.
//
// The clip is written whole (through a temporary file) into the target's folder under an
// intent record that names the clip, then transcribed, then joined to the target in one
// change: the joined audio, the merged segments, the transcript, the record and the
// clip file's removal all happen, or none does. So a clip is always in exactly one place:
// its clip file (which the next start turns into a recording of its own when the append
// was cut off), the target's audio, or a "failed" recording of its own.
#include <algorithm>

#include <fmt/format.h>

#include "src/core/async_mutex.h"
#include "src/storage/append.h"
#include "src/storage/draft.h"
#include "src/storage/names.h"
#include "src/storage/transcript.h"
#include "src/transcribe/file_ops.h"
#include "src/transcribe/new_recording.h"
#include "src/transcribe/transcriber.h"
#include "src/vault/notes.h"

namespace vorn::transcribe {

namespace {

using storage::Change;
using storage::Intent;
using storage::Job;
using storage::RecordingMeta;
using storage::RecordingStatus;
using storage::SegmentsFile;

struct Target {
  RecordingMeta meta;
  SegmentsFile segments;
};

// The target as stored, or nothing when it cannot take a clip (the clip then becomes a
// recording of its own). A target whose attachment another record names as well (a copied
// record) takes none: the joined audio would be written over the other recording's.
std::optional<Target> read_target(const vault::RecordingStore& store, const fs::path& folder) {
  auto meta = storage::read_recording_meta(folder);
  if (!meta) return std::nullopt;
  auto segments = storage::read_segments_file(folder);
  if (!segments || !*segments) return std::nullopt;
  if (meta->status != RecordingStatus::kDone || !meta->audio_file) return std::nullopt;
  if (!vault::attachment_is_its_own(store, *meta->audio_file)) return std::nullopt;
  return Target{std::move(*meta), std::move(**segments)};
}

// The first speaker number free in both the target's participants and its segments.
uint32_t speaker_offset(const Target& target) {
  std::optional<uint32_t> largest;
  auto see = [&largest](uint32_t number) { largest = largest ? std::max(*largest, number) : number; };
  for (const auto& p : target.meta.participants) see(p.id);
  for (const auto& s : target.segments.segments) see(s.speaker);
  return largest ? *largest + 1 : 0;
}

std::string too_long_to_join(uint64_t recording_seconds, uint64_t clip_seconds) {
  return fmt::format("cannot append the clip: the recording's {} s and the clip's {} s add up to more than {} s",
                     recording_seconds, clip_seconds, UINT64_MAX);
}

// The target with the clip merged in, as its files will hold it.
struct Merged {
  RecordingMeta meta;
  SegmentsFile segments;
  std::string transcript;
};

// `target_seconds` and `joined_seconds`: the playing time of the target's audio and of the two
// joined (0 when they are not MPEG audio). The recorded lengths are whole seconds, each cut short
// of its audio: added up over quick clips they would fall behind it by up to a second a clip, and
// the clip's transcript would come that much early. The longer of the two counts.
Result<Merged> merge(Target target, const FinalizeRequest& clip, const NormalizedTranscript& transcript,
                     double target_seconds, double joined_seconds) {
  double time_offset = std::max(target_seconds, static_cast<double>(target.meta.duration_seconds));
  uint32_t k = speaker_offset(target);
  Merged merged{std::move(target.meta), std::move(target.segments), {}};
  auto new_segments = storage::offset_segments(transcript.segments, time_offset, k);
  auto new_participants = storage::offset_participants(transcript.participants, k);
  merged.segments.segments.insert(merged.segments.segments.end(), new_segments.begin(), new_segments.end());
  merged.segments.participants.insert(merged.segments.participants.end(), new_participants.begin(),
                                      new_participants.end());
  RecordingMeta& m = merged.meta;
  auto duration = storage::joined_duration(m.duration_seconds, clip.duration_seconds);
  if (!duration) return fail(too_long_to_join(m.duration_seconds, clip.duration_seconds));
  m.duration_seconds = std::max(*duration, uint64_t(joined_seconds));
  m.participants = merged.segments.participants;
  if (!m.language) m.language = transcript.language;
  m.last_clip_end_at = storage::clip_end_at(clip.created_at, clip.duration_seconds);
  m.notes_error.reset();
  m.status = RecordingStatus::kDone;
  merged.transcript = storage::render_transcript_markdown(m, merged.segments.segments);
  return merged;
}

// Joins the clip to the target as it stands now (a rename or a rewrite may have changed it
// while the clip was transcribed), under the target's record lock. On a failure nothing of
// the target has changed and the clip is still in its clip file; a change cut short after
// its first step is completed by the next start (`held`).
Result<RecordingMeta> join(vault::RecordingStore& store, const fs::path& folder, const fs::path& clip_file,
                           const FinalizeRequest& clip, const NormalizedTranscript& transcript, Intent& intent,
                           bool& held) {
  auto guard = store.record_locks().lock(folder);
  auto target = read_target(store, folder);
  if (!target)
    return fail(fmt::format("append: recording {} changed while the clip was transcribed", folder.filename().string()));
  const std::string audio_file = *target->meta.audio_file;
  auto audio = vault::read_vault_attachment(store, audio_file);
  if (!audio) return fail(audio.error());
  const double target_seconds = storage::frames_playing_seconds(*audio);
  audio->insert(audio->end(), clip.audio.begin(), clip.audio.end());
  const double joined_seconds = storage::frames_playing_seconds(*audio);
  auto vault_folder = store.vault_dir();
  if (!vault_folder) return fail(vault_folder.error());
  auto merged_or = merge(std::move(*target), clip, transcript, target_seconds, joined_seconds);
  if (!merged_or) return fail(merged_or.error());
  Merged& merged = *merged_or;

  Change change(store.environment(), intent);
  Status committed = [&]() -> Status {
    if (auto added = change.write(vault::attachment_path(*vault_folder, audio_file), detail::text_of(*audio)); !added)
      return added;
    if (auto added = change.write(folder / storage::kSegmentsFile, storage::segments_file_bytes(merged.segments));
        !added)
      return added;
    if (auto added = change.write(folder / storage::kTranscriptFile, merged.transcript); !added) return added;
    if (auto added = change.write(folder / storage::kMetaFile, storage::recording_meta_bytes(merged.meta)); !added)
      return added;
    if (auto added = change.remove(clip_file); !added) return added;
    // From here the record stands for the notes job the append starts.
    return change.commit(Job::kNotes);
  }();
  if (!committed) {
    held = intent.held();
    return fail(committed.error());
  }
  return std::move(merged.meta);
}

}  // namespace

asio::awaitable<Result<LocalTranscriptionResult>> Transcriber::append_clip_to_recording(FinalizeRequest request,
                                                                                        fs::path hidden_folder,
                                                                                        std::string target_id) {
  fs::path folder = storage::recordings_folder(hidden_folder) / target_id;
  // Held to the end on every path, the fallback to a new recording included.
  std::shared_ptr<AsyncMutex> append_lock = store_.append_lock_for(target_id);
  AsyncMutex::Guard held = co_await append_lock->lock();

  auto target = co_await runtime_.blocking([&] { return read_target(store_, folder); });
  if (!target) co_return co_await transcribe_new_recording(std::move(request), std::move(hidden_folder));

  // A length that cannot be stored is refused before anything is written.
  if (!storage::joined_duration(target->meta.duration_seconds, request.duration_seconds))
    co_return fail(too_long_to_join(target->meta.duration_seconds, request.duration_seconds));

  auto root = store_.data_root_dir();
  if (!root) co_return fail(root.error());
  fs::path models = *root / "models";
  fs::path clip_path = folder / kAppendClipFile;
  const storage::ClipInfo info{request.title, request.created_at, request.duration_seconds};
  std::optional<Intent> intent;

  // The clip's file, whole, under an intent record that names the clip.
  auto written = co_await runtime_.blocking([&]() -> Status {
    auto write_clip = [&]() -> Status {
      auto guard = store_.record_locks().lock(folder);
      auto begun = Intent::begin(folder, Job::kAppend, info);
      if (!begun) return fail(begun.error());
      intent = std::move(*begun);
      Change change(store_.environment(), *intent);
      if (auto added = change.write(clip_path, detail::text_of(request.audio)); !added) return added;
      return change.commit();
    };
    if (auto clip_written = write_clip(); !clip_written) {
      std::string message = fmt::format("write clip: {}", clip_written.error());
      save_failed_clip(store_, hidden_folder, ClipAudio{request.audio, std::nullopt}, info, message,
                       intent ? &*intent : nullptr);
      if (intent) intent->finish();
      return fail(message);
    }
    return ok();
  });
  if (!written) co_return fail(written.error());
  // The clip is the recording's now; the copy held while it was recorded goes.
  store_.drafts().discard_recording(request.created_at, folder.filename().string());
  const PastAudio past_audio(*this);

  // Only the clip is transcribed, never the joined audio.
  auto transcript = co_await run_speech_sidecar(sidecar_, clip_path, models);

  auto merged = co_await runtime_.blocking([&]() -> Result<RecordingMeta> {
    bool held = false;
    Result<RecordingMeta> joined = transcript ? join(store_, folder, clip_path, request, *transcript, *intent, held)
                                              : Result<RecordingMeta>(fail(transcript.error()));
    if (joined || held) return joined;
    // The clip did not join: it becomes a recording of its own; the target is as it was.
    save_failed_clip(store_, hidden_folder, ClipAudio{request.audio, clip_path}, info, joined.error(), &*intent);
    intent->finish();
    return joined;
  });
  if (!merged) co_return fail(merged.error());

  start_notes_job(folder, models, *merged, std::move(intent));
  co_return LocalTranscriptionResult{"local", target_id, merged->title, RecordingStatus::kDone};
}

}  // namespace vorn::transcribe
