// The append of a clip to a recent recording.
#include <algorithm>

#include <fmt/format.h>

#include "src/storage/append.h"
#include "src/storage/names.h"
#include "src/storage/transcript.h"
#include "src/transcribe/file_ops.h"
#include "src/transcribe/new_recording.h"
#include "src/transcribe/record_update.h"
#include "src/transcribe/transcriber.h"
#include "src/vault/notes.h"

namespace vorn::transcribe {

namespace {

using storage::RecordingMeta;
using storage::RecordingStatus;
using storage::SegmentsFile;

struct Target {
  RecordingMeta meta;
  SegmentsFile segments;
};

// The target as stored, or nothing when it cannot take a clip (the clip then becomes a
// recording of its own).
std::optional<Target> read_target(const fs::path& folder) {
  auto meta = storage::read_recording_meta(folder);
  if (!meta) return std::nullopt;
  auto segments = storage::read_segments_file(folder);
  if (!segments || !*segments) return std::nullopt;
  if (meta->status != RecordingStatus::kDone || !meta->audio_file) return std::nullopt;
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

// Everything after the clip's transcription, under the target's record lock: the merged
// record, the joined audio, segments and transcript. `joined` tells whether the clip's
// audio reached the target's attachment before a failure.
Result<RecordingMeta> merge_clip(vault::RecordingStore& store, const fs::path& folder, const Target& target,
                                 const FinalizeRequest& clip, const NormalizedTranscript& transcript, bool& joined) {
  double time_offset = static_cast<double>(target.meta.duration_seconds);
  uint32_t k = speaker_offset(target);
  SegmentsFile merged = target.segments;
  auto new_segments = storage::offset_segments(transcript.segments, time_offset, k);
  auto new_participants = storage::offset_participants(transcript.participants, k);
  merged.segments.insert(merged.segments.end(), new_segments.begin(), new_segments.end());
  merged.participants.insert(merged.participants.end(), new_participants.begin(), new_participants.end());

  return detail::update_record(store, folder, target.meta, [&](RecordingMeta& m) -> Status {
    auto duration = storage::joined_duration(m.duration_seconds, clip.duration_seconds);
    if (!duration) return fail(too_long_to_join(m.duration_seconds, clip.duration_seconds));
    m.duration_seconds = *duration;
    m.participants = merged.participants;
    if (!m.language) m.language = transcript.language;
    m.last_clip_end_at = storage::clip_end_at(clip.created_at, clip.duration_seconds);

    // The newest record names the attachment (a rename may have moved it meanwhile).
    std::string audio_file = m.audio_file.value_or(*target.meta.audio_file);
    auto audio = vault::read_vault_attachment(store, audio_file);
    if (!audio) return fail(audio.error());
    audio->insert(audio->end(), clip.audio.begin(), clip.audio.end());
    if (auto written = vault::write_vault_attachment(store, audio_file, *audio); !written) return written;
    joined = true;

    if (auto written = storage::write_segments_file(folder, merged); !written) return written;
    std::string markdown = storage::render_transcript_markdown(m, merged.segments);
    if (auto written = storage::write_transcript_file(folder, markdown); !written) return written;
    m.notes_error.reset();
    m.status = RecordingStatus::kDone;
    return ok();
  });
}

}  // namespace

asio::awaitable<Result<LocalTranscriptionResult>> Transcriber::append_clip_to_recording(FinalizeRequest request,
                                                                                        fs::path hidden_folder,
                                                                                        std::string target_id) {
  fs::path folder = storage::recordings_folder(hidden_folder) / target_id;
  // Held to the end on every path, the fallback to a new recording included.
  auto guard = co_await detail::acquire(store_.append_lock_for(target_id));

  auto target = co_await runtime_.blocking([&] { return read_target(folder); });
  if (!target) co_return co_await transcribe_new_recording(std::move(request), std::move(hidden_folder));

  // A length that cannot be stored is refused before anything is written.
  if (!storage::joined_duration(target->meta.duration_seconds, request.duration_seconds))
    co_return fail(too_long_to_join(target->meta.duration_seconds, request.duration_seconds));

  auto root = store_.data_root_dir();
  if (!root) co_return fail(root.error());
  fs::path models = *root / "models";
  fs::path clip_path = folder / kAppendClipFile;

  // A clip that cannot become part of the target is kept as a recording of its own.
  auto keep_clip = [&](const std::string& error) {
    save_failed_clip(store_, hidden_folder, request.audio, request.title, request.created_at,
                     request.duration_seconds, error);
  };

  auto written = co_await runtime_.blocking([&]() -> Status {
    if (auto plain = detail::write_plain(clip_path, request.audio); !plain) {
      std::string message = fmt::format("write clip: {}", plain.error());
      keep_clip(message);
      return fail(message);
    }
    return ok();
  });
  if (!written) co_return fail(written.error());

  // Only the clip is transcribed, never the joined audio.
  auto transcript = co_await run_speech_sidecar(sidecar_, clip_path, models);

  auto merged = co_await runtime_.blocking([&]() -> Result<storage::RecordingMeta> {
    if (!transcript) {
      detail::remove_quietly(clip_path);
      keep_clip(transcript.error());
      return fail(transcript.error());
    }
    auto marked = detail::update_fields(store_, folder, target->meta,
                                        [](storage::RecordingMeta& m) { m.status = RecordingStatus::kTranscribing; });
    bool joined = false;
    auto result = marked ? merge_clip(store_, folder, *target, request, *transcript, joined)
                         : Result<storage::RecordingMeta>(fail(marked.error()));
    if (!result && !joined) {
      // The clip's bytes are nowhere but in the clip file, which the next append replaces.
      keep_clip(result.error());
      detail::remove_quietly(clip_path);
    }
    if (result) detail::remove_quietly(clip_path);
    return result;
  });
  if (!merged) co_return fail(merged.error());

  start_notes_job(folder, models, *merged);
  co_return LocalTranscriptionResult{"local", target_id, merged->title, RecordingStatus::kDone};
}

}  // namespace vorn::transcribe
