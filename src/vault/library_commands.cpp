// The library's listing, status, rename and generated-file commands.
#include "src/vault/library_commands.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <set>

#include <fmt/format.h>

#include "src/core/fd.h"
#include "src/core/text.h"
#include "src/storage/draft.h"
#include "src/storage/files.h"
#include "src/storage/names.h"
#include "src/storage/transcript.h"
#include "src/vault/notes.h"

namespace vorn::vault {
namespace {

constexpr std::string_view kQirNote = "qir-note.md";

// The file a "note" or "transcript" read or open looks at; a failed note lookup fails.
Result<fs::path> generated_file(const RecordingStore& store, const fs::path& folder, std::string_view id,
                                std::string_view kind) {
  if (kind == "note") {
    auto note = find_vault_note(store, id);
    if (!note) return fail(note.error());
    // The vault note wins over the file in the recording's folder. The path returned for the
    // latter may not exist, so open_recording_file checks it before use.
    return *note ? **note : folder / kQirNote;
  }
  if (kind == "transcript") return folder / storage::kTranscriptFile;
  return fail(fmt::format("invalid recording file kind: {}", kind));
}

// Tries the vault note first, then the file in the recording's folder. With neither there, the
// result is a success holding no text; only a look-up or read that goes wrong is a failure.
Result<std::optional<std::string>> read_note_kind(const RecordingStore& store, const fs::path& folder,
                                                  std::string_view id) {
  auto body = read_vault_note_body(store, id);
  if (!body) return fail(body.error());
  // Tests whether there is a body, not whether it has text: an empty body is still returned and
  // does not fall through to the folder's file.
  if (*body) return body;
  auto text = storage::read_file(folder / kQirNote);
  if (!text) {
    if (text.error().not_found()) return std::optional<std::string>();
    return fail(fmt::format("read recording file: {}", text.error().message()));
  }
  if (!is_valid_utf8(*text)) return fail("read recording file: stream did not contain valid UTF-8");
  return std::optional<std::string>(std::move(*text));
}

Result<std::optional<std::string>> read_transcript_kind(const fs::path& folder) {
  const fs::path path = folder / storage::kTranscriptFile;
  auto size = storage::metadata_size(path);
  if (!size) {
    if (size.error().not_found()) return std::optional<std::string>();
    return fail(fmt::format("read recording file: {}", size.error().message()));
  }
  // The cap is inclusive: 16777216 bytes are read, 16777217 are refused before the file is opened
  // for its content.
  if (*size > kTextReadCap) return fail(fmt::format("recording file too large to read: {} bytes", *size));
  auto text = storage::read_file(path, kTextReadCap);
  if (!text) return fail(fmt::format("read recording file: {}", text.error().message()));
  // Judged again on the bytes really read, since the file can grow between the size look-up and
  // the read.
  if (text->size() > kTextReadCap) return fail(fmt::format("recording file too large to read: {} bytes", text->size()));
  if (!is_valid_utf8(*text)) return fail("read recording file: stream did not contain valid UTF-8");
  return std::optional<std::string>(std::move(*text));
}

// Steps 1 to 4 of the listing: the recordings as the walk found them, the notes that name
// them, and the vault's Attachments, open for step 5's look-ups of the attachments, each
// relative to the folder.
struct Listing {
  // A snapshot shared with the listing cache. The cache puts a new list in place of the old one
  // and never alters it, so this can be read after the cache's lock is released.
  std::shared_ptr<const RecordingListing> recordings;
  std::shared_ptr<const NoteIndex> notes;
  Fd attachments;  // none: no such folder, so no attachment is there

  // Step 5 for one summary. A name from disk is checked like one from the page: a bad one
  // names no file.
  bool has_note(const storage::LocalRecordingSummary& summary) const {
    return summary.has_note || notes->contains(summary.id);
  }
  // The cached summary answers only when the record names no attachment. Otherwise the disk is
  // asked each time, because the cache watches the recording folders and would not notice a file
  // added to or removed from Attachments.
  bool has_audio(const storage::LocalRecordingSummary& summary) const {
    if (!summary.audio_file) return summary.has_audio;
    if (attachments.get() < 0 || !storage::validate_audio_filename(*summary.audio_file)) return false;
    struct stat st {};
    // With flag 0 links are followed, so a link whose target is gone counts as no audio, as does
    // any other failure of the look-up.
    return ::fstatat(attachments.get(), summary.audio_file->c_str(), &st, 0) == 0;
  }
};

// Gathers what both listing commands share, so that they report the same flags. A failure to find
// the vault, walk the recordings or index the notes fails the whole listing; a missing Attachments
// folder does not.
Result<Listing> listing_of(const RecordingStore& store) {
  auto vault = store.vault_dir();
  if (!vault) return fail(vault.error());
  auto recordings = store.listing_cache().recordings(storage::hidden_folder_of(*vault));
  if (!recordings) return fail(recordings.error());
  auto notes = index_vault_notes(store);
  if (!notes) return fail(notes.error());
  // This second look-up, not the one made before the two walks, decides which Attachments folder
  // is opened.
  vault = store.vault_dir();
  if (!vault) return fail(vault.error());
  // A failed open is not an error here: the negative descriptor makes has_audio answer false for
  // recordings that name an attachment. O_PATH is enough, as the folder only serves as the
  // starting point for fstatat.
  Fd attachments(::open(attachment_path(*vault, "").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  return Listing{std::move(*recordings), std::move(*notes), std::move(attachments)};
}

// The recordings that wait for room on the disk (drafts/storage.h) and are not in the store
// yet: listed as failed with the reason, from memory, so that the listing needs no room.
std::vector<storage::LocalRecordingSummary> waiting_summaries(const RecordingStore& store, const Listing& listing) {
  // Starts with the ids already in the store and grows with each waiting one, so a recording that
  // has reached the store since, or two waiting with the same id, give one entry.
  std::set<std::string> listed;
  for (const auto& recording : *listing.recordings) listed.insert(recording->summary.id);
  std::vector<storage::LocalRecordingSummary> waiting;
  for (storage::WaitingRecording& recording : store.drafts().waiting_recordings()) {
    std::string id = storage::recording_id_from_timestamp(recording.created_at);
    // The insert copies the id and reports a repeat in one step. The id has to be made before
    // created_at is moved into the summary below.
    if (!storage::validate_recording_id(id) || !listed.insert(id).second) continue;
    storage::LocalRecordingSummary summary;
    summary.id = std::move(id);
    summary.title = std::move(recording.title);
    summary.created_at = std::move(recording.created_at);
    summary.duration_seconds = recording.duration_seconds;
    summary.status = storage::RecordingStatus::kFailed;
    summary.error = std::move(recording.error);
    waiting.push_back(std::move(summary));
  }
  return waiting;
}

}  // namespace

// Copies each cached summary, since the cached ones are shared and constant, and sets the two
// flags that depend on the vault. Waiting recordings are appended after the walk's, without
// another sort.
Result<std::vector<storage::LocalRecordingSummary>> list_local_recordings(const RecordingStore& store) {
  auto listing = listing_of(store);
  if (!listing) return fail(listing.error());
  std::vector<storage::LocalRecordingSummary> summaries;
  summaries.reserve(listing->recordings->size());
  for (const auto& listed : *listing->recordings) {
    summaries.push_back(listed->summary);
    summaries.back().has_note = listing->has_note(listed->summary);
    summaries.back().has_audio = listing->has_audio(listed->summary);
  }
  for (storage::LocalRecordingSummary& waiting : waiting_summaries(store, *listing))
    summaries.push_back(std::move(waiting));
  return summaries;
}

Result<std::string> list_local_recordings_json(const RecordingStore& store) {
  auto listing = listing_of(store);
  if (!listing) return fail(listing.error());
  // Two bytes for the brackets, then each cached head with 64 spare for its flags and comma: heads
  // of 300 and 200 bytes reserve 630. It is only an estimate, and the text grows past it if
  // waiting recordings need more.
  size_t size = 2;
  for (const auto& listed : *listing->recordings) size += listed->json_head.size() + 64;
  std::string text;
  text.reserve(size);
  text += '[';
  for (const auto& listed : *listing->recordings) {
    // More than the opening bracket means an entry came before. The same test below also holds
    // when the store is empty and a waiting recording comes first.
    if (text.size() > 1) text += ',';
    text += listed->json_head;
    // The cached head lacks the flags because audio and note can change while the record does not;
    // they are worked out now and complete the entry. The transcript flag comes from the cached
    // summary.
    storage::append_summary_flags(text, listing->has_audio(listed->summary), listing->has_note(listed->summary),
                                  listed->summary.has_transcript);
  }
  for (const storage::LocalRecordingSummary& waiting : waiting_summaries(store, *listing)) {
    if (text.size() > 1) text += ',';
    text += json::to_compact(waiting.to_json());
  }
  text += ']';
  return text;
}

Result<storage::RecordingStatusReport> local_recording_status(const RecordingStore& store, std::string_view id) {
  auto folder = store.recording_dir(id);
  if (!folder) return fail(folder.error());
  auto meta = storage::read_recording_meta(*folder);
  if (!meta) {
    // A recording that waits for room is listed before it has a record: failed, nothing else yet.
    for (const storage::WaitingRecording& waiting : store.drafts().waiting_recordings()) {
      if (storage::recording_id_from_timestamp(waiting.created_at) != id) continue;
      storage::RecordingStatusReport report;
      report.status = storage::RecordingStatus::kFailed;
      report.notes_status = storage::NotesStatus::kFailed;
      return report;
    }
    // The record's own read error is kept for an id that no waiting recording matches.
    return fail(meta.error());
  }
  storage::RecordingStatusReport report;
  report.status = meta->status;
  // The folder's file is checked first, so the vault is searched only when it is missing, and a
  // failing search cannot spoil the status of a recording that has the file.
  report.has_note = storage::path_exists(*folder / kQirNote);
  if (!report.has_note) {
    auto note = find_vault_note(store, id);
    if (!note) return fail(note.error());
    report.has_note = note->has_value();
  }
  report.has_transcript = storage::path_exists(*folder / storage::kTranscriptFile);
  // A note that exists outweighs an error left in the record: with both, the status is ready. The
  // error counts only while there is no note.
  report.notes_status = report.has_note     ? storage::NotesStatus::kReady
                        : meta->notes_error ? storage::NotesStatus::kFailed
                                            : storage::NotesStatus::kPending;
  return report;
}

// Stores the title in one of two ways: a plain write of the record when no file changes its name,
// or a single change covering note, attachment and record when one does. The title is checked
// before the folder is looked up or locked.
Status rename_local_recording(RecordingStore& store, std::string_view id, std::string_view title) {
  const std::string trimmed(trim_unicode_whitespace(title));
  if (trimmed.empty()) return fail("title must not be empty");
  // Measured after trimming, in characters and not bytes: 40 pass, 41 fail.
  if (utf8_length(trimmed) > kTitleCharacters) {
    return fail(fmt::format("title must be {} characters or fewer", kTitleCharacters));
  }
  auto folder = store.recording_dir(id);
  if (!folder) return fail(folder.error());
  // The record is read, changed and written under its lock, together with the note and the
  // attachment when their names change: all of them, or (on a failure) none.
  auto guard = store.record_locks().lock(*folder);
  auto meta = storage::read_recording_meta(*folder);
  if (!meta) return fail(meta.error());
  meta->title = trimmed;
  // Cleared even when the new title equals the old one, as the two are not compared.
  meta->title_is_default = false;
  // The rename plan starts from the attachment's name, so without one only the record is written.
  if (!meta->audio_file) return storage::write_recording_meta(store.environment(), *folder, *meta);
  auto renamed = plan_note_rename(store, id, meta->created_at, *meta->audio_file, trimmed);
  if (!renamed) return fail(renamed.error());
  if (!renamed->changes_files()) return storage::write_recording_meta(store.environment(), *folder, *meta);
  // Has to be set before the record is turned into bytes below, or the stored record would go on
  // naming the old attachment.
  meta->audio_file = renamed->new_audio;

  // Begun before anything is added to the change; if it cannot be, the rename ends here with the
  // record unwritten.
  auto intent = storage::Intent::begin(*folder, storage::Job::kRename);
  if (!intent) return fail(intent.error());
  // The lambda gathers the early returns into one status, so that finish() below is reached after
  // a failed step as well as after a commit. It also ends the life of the Change, which uses the
  // intent, before the intent is finished.
  Status done = [&]() -> Status {
    storage::Change change(store.environment(), *intent);
    if (auto added = add_note_rename(change, *renamed); !added) return added;
    if (auto added = change.write(*folder / storage::kMetaFile, storage::recording_meta_bytes(*meta)); !added)
      return added;
    // The old note's removal is added last, after the new names and the record. A step that cannot
    // be added returns before commit().
    if (auto added = add_old_note_removal(change, *renamed); !added) return added;
    return change.commit();
  }();
  intent->finish();
  return done;
}

Result<std::optional<std::string>> read_recording_file(const RecordingStore& store, std::string_view id,
                                                       std::string_view kind) {
  // The id is judged before the kind, and both before the vault is looked up, so a call with two
  // bad arguments reports the id.
  if (auto valid = storage::validate_recording_id(id); !valid) return fail(valid.error());
  if (kind != "note" && kind != "transcript") return fail(fmt::format("invalid recording file kind: {}", kind));
  auto folder = store.recording_dir(id);
  if (!folder) return fail(folder.error());
  if (kind == "note") return read_note_kind(store, *folder, id);
  return read_transcript_kind(*folder);
}

Status open_recording_file(const RecordingStore& store, host::Opener& opener, std::string_view id,
                           std::string_view kind) {
  auto folder = store.recording_dir(id);
  if (!folder) return fail(folder.error());
  // The kind is checked in here, after the folder look-up, unlike in read_recording_file.
  auto path = generated_file(store, *folder, id, kind);
  if (!path) return fail(path.error());
  if (!storage::path_exists(*path)) return fail(fmt::format("recording file not found: {}", path->string()));
  return opener.open_path(path->string());
}

}  // namespace vorn::vault
