// The new-recording path of the finalize, and the keeping of audio that could not become
// part of the recording it was meant for.
#include <fmt/format.h>

#include "src/core/log.h"
#include "src/model_manager/model_lock.h"
#include "src/storage/names.h"
#include "src/storage/transcript.h"
#include "src/transcribe/file_ops.h"
#include "src/transcribe/new_recording.h"
#include "src/transcribe/record_update.h"
#include "src/transcribe/transcriber.h"
#include "src/vault/basename.h"
#include "src/vault/notes.h"

namespace vorn::transcribe {

namespace {

using storage::RecordingMeta;
using storage::RecordingStatus;

// What the steps before the companion run hand to the steps after it.
struct Prepared {
  fs::path folder;
  RecordingMeta meta;  // as written with status "transcribing"
  fs::path audio_path;
  fs::path models;
};

// A fresh attachment name for a recording: "{base}.mp3", unique in the vault.
Result<std::string> new_attachment_name(const vault::RecordingStore& store, const FinalizeRequest& request,
                                        const std::string& id) {
  auto vault_folder = store.ensure_vault();
  if (!vault_folder) return fail(vault_folder.error());
  std::string base = vault::note_basename(request.created_at, request.title, id);
  return vault::unique_basename(*vault_folder, base) + ".mp3";
}

RecordingMeta fresh_meta(const FinalizeRequest& request, const std::string& id) {
  RecordingMeta meta;
  meta.id = id;
  meta.title = request.title;
  meta.created_at = request.created_at;
  meta.duration_seconds = request.duration_seconds;
  meta.status = RecordingStatus::kTranscribing;
  meta.title_is_default = true;
  return meta;
}

// The vault refused the audio: it goes to "recording.mp3" in the recording folder and the
// record says so (no `audioFile`), failed with the vault's error, so that a retry finds it.
void keep_audio_in_folder(const fs::path& folder, const FinalizeRequest& request, const std::string& id,
                          const std::string& error) {
  if (auto kept = detail::write_plain(folder / kLocalAudioFile, request.audio); !kept) {
    log_line(fmt::format("keep recording audio (fallback): {}", kept.error()));
    return;
  }
  RecordingMeta meta = fresh_meta(request, id);
  meta.status = RecordingStatus::kFailed;
  meta.error = error;
  if (auto written = storage::write_recording_meta(folder, meta); !written) {
    log_line(fmt::format("keep recording audio (fallback): write record: {}", written.error()));
  }
}

// Steps up to the companion run: folder, attachment, first record, paths.
Result<Prepared> prepare(vault::RecordingStore& store, const FinalizeRequest& request, const fs::path& hidden) {
  std::string id = storage::recording_id_from_timestamp(request.created_at);
  if (auto valid = storage::validate_recording_id(id); !valid) return fail(valid.error());
  auto folder = vault::create_recording_dir(hidden, id);
  if (!folder) return fail(folder.error());

  // A record of the same id that names its attachment keeps that name (a retry, or a
  // second finalize of the same second, rewrites the same file).
  std::string name;
  if (auto earlier = storage::read_recording_meta(*folder); earlier && earlier->audio_file) {
    name = *earlier->audio_file;
  } else {
    auto made = new_attachment_name(store, request, id);
    if (!made) {
      keep_audio_in_folder(*folder, request, id, made.error());
      return fail(made.error());
    }
    name = std::move(*made);
  }
  if (auto written = vault::write_vault_attachment(store, name, request.audio); !written) {
    keep_audio_in_folder(*folder, request, id, written.error());
    return fail(written.error());
  }

  RecordingMeta meta = fresh_meta(request, id);
  meta.audio_file = name;
  if (auto written = storage::write_recording_meta(store.environment(), *folder, meta); !written) {
    return fail(written.error());
  }

  auto root = store.data_root_dir();
  if (!root) return fail(root.error());
  auto vault_folder = store.vault_dir();
  if (!vault_folder) return fail(vault_folder.error());
  return Prepared{*folder, std::move(meta), vault::attachment_path(*vault_folder, name), *root / "models"};
}

// Steps after the companion run: segments, transcript, record "done".
Result<RecordingMeta> store_result(vault::RecordingStore& store, const Prepared& prepared,
                                   const Result<NormalizedTranscript>& transcript) {
  if (!transcript) {
    auto marked = detail::update_fields(store, prepared.folder, prepared.meta, [&](RecordingMeta& m) {
      m.status = RecordingStatus::kFailed;
      m.error = transcript.error();
    });
    if (!marked) log_line(fmt::format("mark recording failed: {}", marked.error()));
    return fail(transcript.error());
  }
  RecordingMeta meta = prepared.meta;
  meta.language = transcript->language;
  meta.participants = transcript->participants;
  meta.model_version = model_manager::speech_models_key();
  storage::SegmentsFile segments{transcript->language, transcript->participants, transcript->segments};
  if (auto written = storage::write_segments_file(prepared.folder, segments); !written) return fail(written.error());

  return detail::update_record(store, prepared.folder, meta, [&](RecordingMeta& m) -> Status {
    m.language = meta.language;
    m.participants = meta.participants;
    m.model_version = meta.model_version;
    std::string markdown = storage::render_transcript_markdown(m, transcript->segments);
    if (auto written = storage::write_transcript_file(prepared.folder, markdown); !written) return written;
    m.status = RecordingStatus::kDone;
    return ok();
  });
}

}  // namespace

asio::awaitable<Result<LocalTranscriptionResult>> Transcriber::transcribe_new_recording(FinalizeRequest request,
                                                                                        fs::path hidden_folder) {
  auto prepared = co_await runtime_.blocking([&] { return prepare(store_, request, hidden_folder); });
  if (!prepared) co_return fail(prepared.error());
  // The companion may take as long as it needs: no time limit of our own.
  auto transcript = co_await run_speech_sidecar(sidecar_, prepared->audio_path, prepared->models);
  auto stored = co_await runtime_.blocking([&] { return store_result(store_, *prepared, transcript); });
  if (!stored) co_return fail(stored.error());
  start_notes_job(prepared->folder, prepared->models, *stored);
  co_return LocalTranscriptionResult{"local", stored->id, request.title, RecordingStatus::kDone};
}

void save_failed_clip(const vault::RecordingStore& store, const fs::path& hidden_folder, std::span<const uint8_t> clip,
                      const std::string& title, const std::string& created_at, uint64_t duration_seconds,
                      const std::string& error) {
  std::string id = storage::recording_id_from_timestamp(created_at);
  auto folder = vault::create_recording_dir(hidden_folder, id);
  if (!folder) {
    log_line(fmt::format("save failed clip dir: {}", folder.error()));
    return;
  }
  RecordingMeta meta;
  meta.id = id;
  meta.title = title;
  meta.created_at = created_at;
  meta.duration_seconds = duration_seconds;
  meta.status = RecordingStatus::kFailed;
  meta.error = error;
  meta.title_is_default = false;

  // The clip's bytes must end up under a name the record points to: the vault attachment
  // when it can be written, else "recording.mp3" in the clip's folder (no `audioFile`).
  bool in_vault = false;
  if (auto vault_folder = store.ensure_vault(); !vault_folder) {
    log_line(fmt::format("save failed clip: ensure vault: {}; falling back to local dir", vault_folder.error()));
  } else {
    std::string name = vault::unique_basename(*vault_folder, vault::note_basename(created_at, title, id)) + ".mp3";
    if (auto written = vault::write_vault_attachment(store, name, clip); !written) {
      log_line(fmt::format("save failed clip audio: {}", written.error()));
    } else {
      meta.audio_file = name;
      in_vault = true;
    }
  }
  if (!in_vault) {
    if (auto kept = detail::write_plain(*folder / kLocalAudioFile, clip); !kept) {
      log_line(fmt::format("save failed clip audio (fallback): {}", kept.error()));
    }
  }
  if (auto written = storage::write_recording_meta(store.environment(), *folder, meta); !written) {
    log_line(fmt::format("save failed clip: write record: {}", written.error()));
  }
}

}  // namespace vorn::transcribe
