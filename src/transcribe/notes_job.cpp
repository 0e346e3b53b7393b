// The background notes job, its title regeneration and the notes retry.
#include <fmt/format.h>

#include "src/core/log.h"
#include "src/storage/store_write.h"
#include "src/storage/files.h"
#include "src/core/text.h"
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
                                                  const std::optional<std::string>& proposed_title) {
  if (!meta.title_is_default || !proposed_title) return std::nullopt;
  std::string title(trim_unicode_whitespace(*proposed_title));
  if (title.empty() || title == meta.title) return std::nullopt;
  auto renamed = vault::prepare_note_rename(store, meta.id, meta.created_at, audio_file, title);
  if (!renamed) {
    log_line(fmt::format("title regeneration: rename artifacts: {}", renamed.error()));
    return std::nullopt;
  }
  meta.audio_file = renamed->new_audio;
  meta.title = std::move(title);
  meta.title_is_default = false;
  return std::move(*renamed);
}

asio::awaitable<void> Transcriber::generate_notes(fs::path folder, fs::path models, RecordingMeta meta) {
  auto snapshot = co_await runtime_.blocking([&] { return read_transcript(folder); });
  auto outcome = co_await run_notes_sidecar(sidecar_, clock_, folder, models);

  co_await runtime_.blocking([&] {
    // The newest record, under its lock, so that a rename meanwhile survives; the copy the
    // job was given when the record cannot be read. Appends rewrite the transcript under
    // the same lock, so the check below cannot miss one.
    auto guard = store_.record_locks().lock(folder);
    // An append rewrote the transcript meanwhile: the job it started decides the notes.
    if (read_transcript(folder) != snapshot) return;

    auto stored = storage::read_recording_meta(folder);
    RecordingMeta m = stored ? std::move(*stored) : meta;
    auto store_failure = [&](std::string_view line_prefix, const std::string& text, const std::string& stored_text) {
      log_line(fmt::format("{}{}", line_prefix, text));
      m.notes_error = stored_text;
      write_meta_logged(store_, folder, m);
    };

    if (!outcome) return store_failure("notes generation: ", outcome.error(), outcome.error());
    const std::string& note = outcome->notes;
    if (note.empty()) return store_failure("notes generation: ", "empty output", std::string(kEmptyNotes));

    if (!m.audio_file) {
      // Without vault audio the note lives beside the record, which stays as it is.
      if (auto written = storage::write_file_atomic(store_.environment(), folder / kLocalNoteFile, note); !written) {
        store_failure("write notes: ", written.error(), written.error());
      }
      return;
    }
    std::string audio_file = *m.audio_file;
    if (auto written = vault::write_vault_note(store_, note_base(audio_file), m, audio_file, note); !written) {
      return store_failure("write vault note: ", written.error(), written.error());
    }
    auto renamed = regenerate_title(store_, m, audio_file, outcome->title);
    m.notes_error.reset();
    m.notes_written = now_rfc3339();
    if (!write_meta_logged(store_, folder, m)) {
      // The older record still reads and names the files as they were: put them back.
      if (renamed) {
        if (auto undone = vault::undo_note_rename(store_, *renamed); !undone)
          log_line(fmt::format("title regeneration: {}", undone.error()));
      }
      return;
    }
    if (renamed) vault::commit_note_rename(*renamed);
  });
}

asio::awaitable<Status> Transcriber::retry_local_notes(std::string id) {
  struct Started {
    fs::path folder, models;
    RecordingMeta meta;
  };
  auto started = co_await runtime_.blocking([&]() -> Result<Started> {
    auto folder = store_.recording_dir(id);
    if (!folder) return fail(folder.error());
    if (!storage::is_regular(*folder / storage::kTranscriptFile)) {
      return fail("no transcript available to generate notes");
    }
    RecordingMeta cleared;
    auto written = store_.update_recording_meta(*folder, [&cleared](RecordingMeta& m) {
      m.notes_error.reset();
      m.notes_written.reset();
      cleared = m;
      return ok();
    });
    if (!written) return fail(written.error());
    if (auto deleted = vault::delete_vault_note(store_, id); !deleted) return fail(deleted.error());
    if (auto removed = storage::remove_file_if_present(*folder / kLocalNoteFile); !removed) {
      return fail(fmt::format("remove stale note: {}", removed.error().message()));
    }
    auto root = store_.data_root_dir();
    if (!root) return fail(root.error());
    return Started{*folder, *root / "models", std::move(cleared)};
  });
  if (!started) co_return fail(started.error());
  start_notes_job(started->folder, started->models, std::move(started->meta));
  co_return ok();
}

}  // namespace vorn::transcribe
