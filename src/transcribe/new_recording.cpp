// The new-recording path of the finalize, and the keeping of audio that could not become
// part of the recording it was meant for.
//
// Every change of the recording's files goes through one intent record (storage/intent.h)
// and is made under the recording's record lock: the audio with its first record, then the
// segments, the transcript and the record "done" together. The companion run in between
// holds no lock; it reads a second name of the attachment in the recording folder, so a
// rename of the recording meanwhile does not take its file away.
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "src/core/atomic_write.h"
#include "src/core/log.h"
#include "src/model_manager/model_lock.h"
#include "src/storage/draft.h"
#include "src/storage/files.h"
#include "src/storage/names.h"
#include "src/storage/transcript.h"
#include "src/transcribe/file_ops.h"
#include "src/transcribe/new_recording.h"
#include "src/transcribe/transcriber.h"
#include "src/vault/basename.h"
#include "src/vault/notes.h"

namespace vorn::transcribe {

namespace {

using storage::Change;
using storage::Intent;
using storage::Job;
using storage::RecordingMeta;
using storage::RecordingStatus;

// The page's length is whole seconds of each part it recorded (a page in a lost one's place adds
// its own to the lost one's): the audio's own whole seconds, when longer, hold for the recording.
RecordingMeta fresh_meta(const FinalizeRequest& request, const std::string& id) {
  return RecordingMeta{.id = id,
                       .title = request.title,
                       .created_at = request.created_at,
                       .duration_seconds = std::max(request.duration_seconds, storage::frames_seconds(request.audio)),
                       .status = RecordingStatus::kTranscribing,
                       .title_is_default = true};
}

// A fresh attachment name for a recording: "{base}.mp3", unique in the vault.
std::string fresh_attachment_name(const fs::path& vault_folder, const FinalizeRequest& request, const std::string& id) {
  return vault::unique_basename(vault_folder, vault::note_basename(request.created_at, request.title, id)) + ".mp3";
}

// The vault refused the audio: it goes to "recording.mp3" in the recording folder and the
// record says so (no `audioFile`), failed with the vault's error, so that a retry finds it;
// both or neither (on a full disk: neither). The caller holds the record lock or is the
// folder's only writer.
void keep_audio_in_folder(vault::RecordingStore& store, const fs::path& folder, const FinalizeRequest& request,
                          const std::string& id, const std::string& error, Intent& intent) {
  RecordingMeta meta = fresh_meta(request, id);
  meta.status = RecordingStatus::kFailed;
  meta.error = error;
  Change change(store.environment(), intent);
  Status kept = change.write(folder / kLocalAudioFile, detail::text_of(request.audio));
  if (kept) kept = change.write(folder / storage::kMetaFile, storage::recording_meta_bytes(meta));
  if (kept) kept = change.commit();
  if (!kept) {
    log_line(fmt::format("keep recording audio (fallback): {}", kept.error()));
    return;
  }
  store.drafts().discard_recording(request.created_at, id);
}

// The recording as this run wrote it, from the steps before the companion run to those
// after it.
struct Prepared {
  fs::path folder;
  std::string id;
  fs::path vault;
  fs::path models;
  fs::path companion_input;     // a second name of the attachment (or the attachment itself)
  bool linked = false;          // companion_input is this run's second name, removed at its end
  storage::FileIdentity audio;  // the attachment this run wrote
  std::optional<Intent> intent;
};

// Steps up to the companion run: folder, attachment and first record (one change), the
// companion's input.
Result<Prepared> prepare(vault::RecordingStore& store, const FinalizeRequest& request, const fs::path& hidden) {
  std::string id = storage::recording_id_from_timestamp(request.created_at);
  if (auto valid = storage::validate_recording_id(id); !valid) return fail(valid.error());
  auto root = store.data_root_dir();
  if (!root) return fail(root.error());
  const bool had_folder = storage::is_dir_no_follow(storage::recordings_folder(hidden) / id);
  auto folder = vault::create_recording_dir(hidden, id);
  if (!folder) return fail(folder.error());
  // A failed finalize of a new recording leaves no empty folder behind.
  auto failed = [&](const std::string& error) -> Result<Prepared> {
    if (!had_folder) ::rmdir(folder->c_str());  // only when empty
    return fail(error);
  };
  auto intent = Intent::begin(*folder, Job::kFinalize);
  if (!intent) return failed(intent.error());
  auto kept_instead = [&](const std::string& error) {
    keep_audio_in_folder(store, *folder, request, id, error, *intent);
    intent->finish();
    return failed(error);
  };
  auto vault_folder = store.ensure_vault();
  if (!vault_folder) return kept_instead(vault_folder.error());

  // The bytes reach the disk before the record lock is taken, so a long write does not hold
  // up a rename; the name is settled under the lock. A record of the same id that names its
  // attachment keeps that name (a retry, or a second finalize of the same second, rewrites
  // the same file), unless another record names it too (a copied record): that file is
  // another recording's audio, and this one gets a name of its own.
  auto named = [&]() -> std::optional<std::string> {
    auto earlier = storage::read_recording_meta(*folder);
    if (earlier && earlier->audio_file && vault::attachment_is_its_own(store, *earlier->audio_file))
      return earlier->audio_file;
    return std::nullopt;
  };
  std::optional<std::string> reused = named();
  // A name read back from the record is checked like one from the page.
  if (reused) {
    if (auto valid = storage::validate_audio_filename(*reused); !valid) return kept_instead(valid.error());
  }
  fs::path target =
      vault::attachment_path(*vault_folder, reused.value_or(fresh_attachment_name(*vault_folder, request, id)));
  if (auto allowed = store.environment().before_write(target); !allowed) return kept_instead(allowed.error());
  auto temp = write_temp_sibling(target, detail::text_of(request.audio));
  if (!temp) return kept_instead(temp.error());

  auto guard = store.record_locks().lock(*folder);
  reused = named();
  if (reused) {
    if (auto valid = storage::validate_audio_filename(*reused); !valid) {
      (void)storage::remove_file_if_present(*temp);
      return kept_instead(valid.error());
    }
  }
  const std::string name = reused.value_or(fresh_attachment_name(*vault_folder, request, id));
  const fs::path attachment = vault::attachment_path(*vault_folder, name);
  RecordingMeta meta = fresh_meta(request, id);
  meta.audio_file = name;
  Status committed = [&]() -> Status {
    Change change(store.environment(), *intent);
    // A fresh name is never written over a file that took it meanwhile.
    if (auto adopted = change.adopt(*temp, attachment, reused.has_value()); !adopted) return adopted;
    if (auto added = change.write(*folder / storage::kMetaFile, storage::recording_meta_bytes(meta)); !added)
      return added;
    return change.commit();
  }();
  if (!committed) return kept_instead(committed.error());
  // The audio is the recording's now; the copy held while it was recorded goes.
  store.drafts().discard_recording(request.created_at, id);

  Prepared prepared{.folder = *folder,
                    .id = id,
                    .vault = *vault_folder,
                    .models = *root / "models",
                    .companion_input = attachment,
                    .intent = std::move(*intent)};
  if (auto written = storage::file_identity(attachment)) prepared.audio = *written;
  // Named like a temporary file, so that a crash leaves nothing the next start keeps. Where
  // the file system has no links, the companion reads the attachment itself.
  fs::path input = atomic_temp_path(*folder / "companion.mp3");
  if (storage::link_file(attachment, input)) {
    prepared.companion_input = std::move(input);
    prepared.linked = true;
  }
  return prepared;
}

// Two paths name one file.
bool same_file(const fs::path& path, const storage::FileIdentity& file) {
  auto now = storage::file_identity(path);
  return now && now->device == file.device && now->inode == file.inode;
}

struct Stored {
  RecordingMeta meta;
  bool superseded = false;  // a later write of the recording replaced this run's audio
};

// Steps after the companion run: segments, transcript and record "done" in one change.
Result<Stored> store_result(vault::RecordingStore& store, Prepared& prepared,
                            const Result<NormalizedTranscript>& transcript) {
  auto guard = store.record_locks().lock(prepared.folder);
  auto end_run = [&] {
    if (prepared.linked) (void)storage::remove_file_if_present(prepared.companion_input);
  };
  auto stored = storage::read_recording_meta(prepared.folder);
  // A later finalize of the same second, or a retry, wrote the recording again meanwhile:
  // this run's audio is no longer the recording's, and that run stores its own outcome.
  if (!stored || !stored->audio_file || !storage::validate_audio_filename(*stored->audio_file) ||
      !same_file(vault::attachment_path(prepared.vault, *stored->audio_file), prepared.audio)) {
    end_run();
    prepared.intent->finish();
    return Stored{stored ? *stored : RecordingMeta{}, true};
  }
  RecordingMeta meta = std::move(*stored);
  auto mark_failed = [&](const std::string& error) -> Result<Stored> {
    meta.status = RecordingStatus::kFailed;
    meta.error = error;
    if (auto marked = storage::write_recording_meta(store.environment(), prepared.folder, meta); !marked) {
      log_line(fmt::format("mark recording failed: {}", marked.error()));
      // The record still says "transcribing": the intent record stays, and the next start
      // marks the recording failed (recovery.h).
      prepared.intent->hold();
    }
    end_run();
    prepared.intent->finish();
    return fail(error);
  };
  if (!transcript) return mark_failed(transcript.error());

  meta.language = transcript->language;
  meta.participants = transcript->participants;
  meta.model_version = model_manager::speech_models_key();
  storage::SegmentsFile segments{transcript->language, transcript->participants, transcript->segments};
  std::string markdown = storage::render_transcript_markdown(meta, transcript->segments);
  meta.status = RecordingStatus::kDone;
  Status committed = [&]() -> Status {
    Change change(store.environment(), *prepared.intent);
    if (auto added = change.write(prepared.folder / storage::kSegmentsFile, storage::segments_file_bytes(segments));
        !added)
      return added;
    if (auto added = change.write(prepared.folder / storage::kTranscriptFile, markdown); !added) return added;
    if (auto added = change.write(prepared.folder / storage::kMetaFile, storage::recording_meta_bytes(meta)); !added)
      return added;
    // From here the record stands for the notes job the run starts.
    return change.commit(Job::kNotes);
  }();
  if (!committed) return mark_failed(committed.error());
  end_run();
  return Stored{std::move(meta), false};
}

}  // namespace

asio::awaitable<Result<LocalTranscriptionResult>> Transcriber::transcribe_new_recording(FinalizeRequest request,
                                                                                        fs::path hidden_folder) {
  auto prepared = co_await runtime_.blocking([&] { return prepare(store_, request, hidden_folder); });
  if (!prepared) co_return fail(prepared.error());
  const PastAudio past_audio(*this);
  // The companion may take as long as it needs: no time limit of our own.
  auto transcript = co_await run_speech_sidecar(sidecar_, prepared->companion_input, prepared->models);
  auto stored = co_await runtime_.blocking([&] { return store_result(store_, *prepared, transcript); });
  if (!stored) co_return fail(stored.error());
  if (!stored->superseded) {
    start_notes_job(prepared->folder, prepared->models, stored->meta, std::move(prepared->intent));
  }
  co_return LocalTranscriptionResult{"local", prepared->id, request.title, RecordingStatus::kDone};
}

bool save_failed_clip(vault::RecordingStore& store, const fs::path& hidden_folder, const ClipAudio& clip,
                      const storage::ClipInfo& info, const std::string& error, Intent* intent, std::string* why) {
  auto failed = [why](std::string text) {
    log_line(text);
    if (why) *why = std::move(text);
  };
  std::string id = storage::recording_id_from_timestamp(info.created_at);
  const bool had_folder = storage::is_dir_no_follow(storage::recordings_folder(hidden_folder) / id);
  auto folder = vault::create_recording_dir(hidden_folder, id);
  if (!folder) {
    failed(fmt::format("save failed clip dir: {}", folder.error()));
    return false;
  }
  // A clip that could not be kept (a full disk, a vault that refuses writes) leaves no empty
  // folder of its own: rmdir removes only an empty one.
  auto leave_no_empty_folder = [&] {
    if (!had_folder) ::rmdir(folder->c_str());
  };
  std::optional<Intent> own;
  if (!intent) {
    auto begun = Intent::begin(*folder, Job::kFinalize);
    if (!begun) {
      failed(fmt::format("save failed clip: {}", begun.error()));
      leave_no_empty_folder();
      return false;
    }
    own = std::move(*begun);
    intent = &*own;
  }
  auto guard = store.record_locks().lock(*folder);
  const RecordingMeta meta{.id = id,
                           .title = info.title,
                           .created_at = info.created_at,
                           .duration_seconds = info.duration_seconds,
                           .status = RecordingStatus::kFailed,
                           .error = error,
                           .title_is_default = false};

  // The clip's bytes end up under a name its record points to, in one change with the
  // record: the vault attachment when it can be written, else "recording.mp3" in the clip's
  // folder (no `audioFile`).
  // A recording of the clip's id that names its attachment keeps the name (the same clip
  // kept twice, or another recording of that second, is rewritten like a finalize of that
  // second rewrites it): no attachment is left that no record names.
  // Not one that another record names as well (a copied record): that is another
  // recording's audio.
  std::optional<std::string> earlier;
  if (auto stored = storage::read_recording_meta(*folder); stored && stored->audio_file &&
                                                           storage::validate_audio_filename(*stored->audio_file) &&
                                                           vault::attachment_is_its_own(store, *stored->audio_file)) {
    earlier = stored->audio_file;
  }
  auto keep_at = [&](const fs::path& audio, std::optional<std::string> audio_file) -> Status {
    Change change(store.environment(), *intent);
    const bool replace = earlier && audio_file == earlier;
    Status placed = clip.file ? change.move(*clip.file, audio, "rename: {}", replace)
                              : change.write(audio, detail::text_of(clip.bytes), replace);
    if (!placed) return placed;
    RecordingMeta kept = meta;
    kept.audio_file = std::move(audio_file);
    if (auto added = change.write(*folder / storage::kMetaFile, storage::recording_meta_bytes(kept)); !added)
      return added;
    return change.commit();
  };
  bool in_vault = false;
  if (auto vault_folder = store.ensure_vault(); !vault_folder) {
    log_line(fmt::format("save failed clip: ensure vault: {}; falling back to local dir", vault_folder.error()));
  } else {
    std::string name = earlier.value_or(
        vault::unique_basename(*vault_folder, vault::note_basename(info.created_at, info.title, id)) + ".mp3");
    if (auto kept = keep_at(vault::attachment_path(*vault_folder, name), name); !kept) {
      log_line(fmt::format("save failed clip audio: {}", kept.error()));
    } else {
      in_vault = true;
    }
  }
  bool kept_here = in_vault;
  if (!in_vault) {
    if (auto kept = keep_at(*folder / kLocalAudioFile, std::nullopt); !kept) {
      failed(fmt::format("save failed clip audio (fallback): {}", kept.error()));
    } else {
      kept_here = true;
    }
  }
  if (own) own->finish();
  leave_no_empty_folder();
  return kept_here;
}

}  // namespace vorn::transcribe
