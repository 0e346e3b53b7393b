// The background notes job, its title regeneration and the notes retry.
#include <fmt/format.h>

#include "src/core/log.h"
#include "src/core/text.h"
#include "src/storage/files.h"
#include "src/storage/store_write.h"
#include "src/storage/transcript.h"
#include "src/transcribe/transcriber.h"
#include "src/vault/notes.h"

namespace vorn::transcribe {

namespace {

using storage::RecordingMeta;

constexpr std::string_view kEmptyNotes = "notes generation produced empty output";

// The transcript's bytes, or nothing when it cannot be read.
std::optional<std::string> read_transcript(const fs::path& folder) {
  auto bytes = storage::read_file(folder / storage::kTranscriptFile);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// The note's base name: the attachment's name without a final ".mp3" (case matters).
std::string note_base(const std::string& audio_file) {
  constexpr std::string_view kMp3 = ".mp3";
  if (audio_file.ends_with(kMp3)) return audio_file.substr(0, audio_file.size() - kMp3.size());
  return audio_file;
}

// A record write that fails leaves the older record, which still reads; the job goes on
// and the failure is logged. False when it failed.
bool write_meta_logged(const vault::RecordingStore& store, const fs::path& folder, const RecordingMeta& meta) {
  auto written = storage::write_recording_meta(store.environment(), folder, meta);
  if (!written) log_line(fmt::format("notes: write record: {}", written.error()));
  return bool(written);
}

}  // namespace

std::optional<vault::NoteRename> regenerate_title(const vault::RecordingStore& store, RecordingMeta& meta,
                                                  const std::string& audio_file,
                                                  const std::optional<std::string>& proposed_title,
                                                  const vault::NoteText& note) {
  if (!meta.title_is_default || !proposed_title) return std::nullopt;
  std::string title(trim_unicode_whitespace(*proposed_title));
  if (title.empty() || title == meta.title) return std::nullopt;
  auto renamed = vault::plan_note_rename(store, meta.id, meta.created_at, audio_file, title, note);
  if (!renamed) {
    log_line(fmt::format("title regeneration: rename artifacts: {}", renamed.error()));
    return std::nullopt;
  }
  meta.audio_file = renamed->new_audio;
  meta.title = std::move(title);
  meta.title_is_default = false;
  return std::move(*renamed);
}

namespace {

// The note, its new title and the record in one change: the attachment's move, the note
// under its new name, the record, the old note's removal. False (logged) when it did not
// happen; then nothing of it is on the disk, unless the change was cut short (`held`).
bool store_retitled(vault::RecordingStore& store, const fs::path& folder, storage::Intent& intent,
                    const vault::NoteRename& renamed, const RecordingMeta& meta) {
  storage::Change change(store.environment(), intent);
  Status done = vault::add_note_rename(change, renamed);
  if (done) done = change.write(folder / storage::kMetaFile, storage::recording_meta_bytes(meta));
  if (done) done = vault::add_old_note_removal(change, renamed);
  if (done) done = change.commit();
  if (!done) log_line(fmt::format("title regeneration: rename artifacts: {}", done.error()));
  return bool(done);
}

// Stores a notes run's outcome under the recording's record lock (held by the caller).
void store_outcome(vault::RecordingStore& store, const fs::path& folder, const std::optional<std::string>& snapshot,
                   const Result<NotesOutcome>& outcome, const RecordingMeta& given, const std::string& now,
                   storage::Intent* intent) {
  // An append rewrote the transcript meanwhile: the job it started decides the notes.
  if (read_transcript(folder) != snapshot) return;

  auto stored = storage::read_recording_meta(folder);
  RecordingMeta m = stored ? std::move(*stored) : given;
  auto store_failure = [&](std::string_view line_prefix, const std::string& text, const std::string& stored_text) {
    log_line(fmt::format("{}{}", line_prefix, text));
    m.notes_error = stored_text;
    write_meta_logged(store, folder, m);
  };

  if (!outcome) return store_failure("notes generation: ", outcome.error(), outcome.error());
  const std::string& note = outcome->notes;
  if (note.empty()) return store_failure("notes generation: ", "empty output", std::string(kEmptyNotes));

  if (!m.audio_file) {
    // Without vault audio the note lives beside the record, which stays as it is.
    if (auto written = storage::write_file_atomic(store.environment(), folder / kLocalNoteFile, note); !written) {
      store_failure("write notes: ", written.error(), written.error());
    }
    return;
  }
  const std::string audio_file = *m.audio_file;
  // The note is named after the attachment: when that is another recording's too (a copied
  // record), or a note of that name is another recording's, this note is not written, and
  // the failure is this recording's alone.
  auto refused = [&](const std::string& why) {
    const std::string text = fmt::format("{}; no note was written", why);
    store_failure("write vault note: ", text, text);
  };
  if (auto own = vault::attachment_is_its_own(store, audio_file); !own) return refused(own.error());
  auto note_path = vault::vault_note_path(store, note_base(audio_file));
  if (!note_path) return store_failure("write vault note: ", note_path.error(), note_path.error());
  if (auto theirs = vault::note_is_not_anothers(store, *note_path, m.id); !theirs) return refused(theirs.error());
  const std::string text = vault::render_vault_note(m, audio_file, note);
  RecordingMeta done = m;
  done.notes_error.reset();
  done.notes_written = now;

  RecordingMeta retitled = done;
  auto renamed = regenerate_title(store, retitled, audio_file, outcome->title, vault::NoteText{*note_path, text});
  if (renamed && renamed->changes_files() && intent) {
    if (store_retitled(store, folder, *intent, *renamed, retitled) || intent->held()) return;
  } else if (renamed && !renamed->changes_files()) {
    done = std::move(retitled);  // a title whose basename is the current one: no file moves
  }
  // A rename that moves files but has no intent record to go under (its write failed) is
  // left out: the record must go on naming the files as they are.
  // Without a new title: the note under the attachment's name, then the record (a failed
  // record write leaves the older record, which still names the files as they are).
  if (auto written = storage::write_file_atomic(store.environment(), *note_path, text); !written) {
    return store_failure("write vault note: ", written.error(), written.error());
  }
  write_meta_logged(store, folder, done);
}

}  // namespace

asio::awaitable<void> Transcriber::generate_notes(fs::path folder, fs::path models, RecordingMeta meta,
                                                  std::optional<storage::Intent> intent) {
  // A run that was not handed the record of the job that started it keeps one of its own,
  // so that a run cut off by the end of the process is reported at the next start.
  if (!intent) {
    auto begun = co_await runtime_.blocking([&] { return storage::Intent::begin(folder, storage::Job::kNotes); });
    if (begun)
      intent = std::move(*begun);
    else
      log_line(fmt::format("notes: intent record: {}", begun.error()));
  }
  auto snapshot = co_await runtime_.blocking([&] { return read_transcript(folder); });
  auto outcome = co_await run_notes_sidecar(sidecar_, clock_, folder, models);

  co_await runtime_.blocking([&] {
    // The newest record, under its lock, so that a rename meanwhile survives; the copy the
    // job was given when the record cannot be read. Appends rewrite the transcript under
    // the same lock, so the check below cannot miss one.
    const std::string now = now_rfc3339();
    auto guard = store_.record_locks().lock(folder);
    store_outcome(store_, folder, snapshot, outcome, meta, now, intent ? &*intent : nullptr);
    if (intent) intent->finish();
  });
}

asio::awaitable<Status> Transcriber::retry_local_notes(std::string id) {
  struct Started {
    fs::path folder, models;
    RecordingMeta meta;
    std::optional<storage::Intent> intent;
  };
  auto started = co_await runtime_.blocking([&]() -> Result<Started> {
    auto folder = store_.recording_dir(id);
    if (!folder) return fail(folder.error());
    if (!storage::is_regular(*folder / storage::kTranscriptFile)) {
      return fail("no transcript available to generate notes");
    }
    auto guard = store_.record_locks().lock(*folder);
    auto meta = storage::read_recording_meta(*folder);
    if (!meta) return fail(meta.error());
    // A copied record names another recording's attachment, whose note the new run would
    // write over: refused before anything is cleared.
    if (meta->audio_file) {
      if (auto own = vault::attachment_is_its_own(store_, *meta->audio_file); !own)
        return fail(fmt::format("retry notes: {}; nothing was changed", own.error()));
    }
    auto root = store_.data_root_dir();
    if (!root) return fail(root.error());
    // From the first change on, the notes count as being generated: a crash before the job
    // ends leaves them failed as interrupted, never pending for good.
    auto intent = storage::Intent::begin(*folder, storage::Job::kNotes);
    if (!intent) return fail(intent.error());
    auto stop = [&](std::string error) -> Result<Started> {
      intent->finish();
      return fail(std::move(error));
    };
    meta->notes_error.reset();
    meta->notes_written.reset();
    if (auto written = storage::write_recording_meta(store_.environment(), *folder, *meta); !written)
      return stop(written.error());
    // Once the record says pending, a failure says failed instead, so the retry is offered
    // again rather than the notes waiting for a run that never comes.
    auto stop_cleared = [&](std::string error) {
      meta->notes_error = error;
      write_meta_logged(store_, *folder, *meta);
      return stop(std::move(error));
    };
    if (auto deleted = vault::delete_vault_note(store_, id); !deleted) return stop_cleared(deleted.error());
    if (auto removed = storage::remove_file_if_present(*folder / kLocalNoteFile); !removed) {
      return stop_cleared(fmt::format("remove stale note: {}", removed.error().message()));
    }
    return Started{*folder, *root / "models", std::move(*meta), std::move(*intent)};
  });
  if (!started) co_return fail(started.error());
  start_notes_job(started->folder, started->models, std::move(started->meta), std::move(started->intent));
  co_return ok();
}

}  // namespace vorn::transcribe
