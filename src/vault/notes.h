#pragma once
// The vault's side of a recording: its audio under VAULT/Attachments and its Markdown note
// directly in VAULT, found by the id in its front matter (never by its file name, which the
// user may change).
//
// No lock guards the vault files. The note index is kept between calls (listing_cache.h):
// each call looks at every note's stamp and reads again only the notes that changed.
// Blocking; any thread.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/result.h"
#include "src/storage/intent.h"
#include "src/storage/records.h"
#include "src/vault/recording_store.h"

namespace vorn::vault {

// VAULT/Attachments/name; no check.
fs::path attachment_path(const fs::path& vault, std::string_view name);

// The attachment's bytes: "invalid audio filename: {}", the vault's lookup error,
// "read vault audio: {}". No size limit.
Result<std::vector<uint8_t>> read_vault_attachment(const RecordingStore& store, std::string_view name);

// Writes VAULT/Attachments/name atomically after making the vault layout; replaces a file of
// that name. "invalid audio filename: {}", the layout's and the atomic write's texts.
Status write_vault_attachment(const RecordingStore& store, std::string_view name, std::span<const uint8_t> bytes);

// The note's text: front matter (id, title, date, duration, participants), the embed line
// of the attachment, an empty line, then `notes` exactly.
std::string render_vault_note(const storage::RecordingMeta& meta, std::string_view audio_file, std::string_view notes);

// VAULT/basename.md after checking the basename and making the vault layout: "invalid note
// basename: {}", the layout's texts.
Result<fs::path> vault_note_path(const RecordingStore& store, std::string_view basename);

// Writes VAULT/basename.md atomically after making the vault layout.
// "invalid note basename: {}", the layout's and the atomic write's texts.
Status write_vault_note(const RecordingStore& store, std::string_view basename, const storage::RecordingMeta& meta,
                        std::string_view audio_file, std::string_view notes);

// A text's front block: present when the text starts with "---\n" and "\n---\n" follows.
struct FrontMatter {
  std::string_view block;  // between the opening "---\n" and the closing "\n---\n"
  std::string_view rest;   // after the closing "\n---\n"
};
std::optional<FrontMatter> split_front_matter(std::string_view text);

// Lines split at LF with one CR before each LF dropped; no empty last line for a final LF.
std::vector<std::string_view> split_lines(std::string_view text);

// Id to note path over VAULT's own ".md" entries (lower-case extension, no subfolders);
// unreadable, non-UTF-8 or id-less files are skipped; a later-listed file wins. A missing
// vault gives an empty map. "read vault dir: {}", a listing error's own text. The index is
// the one the store's listing cache keeps, shared and never changed: a lookup over
// thousands of notes reads it without copying them.
Result<std::shared_ptr<const NoteIndex>> index_vault_notes(const RecordingStore& store);

Result<std::optional<fs::path>> find_vault_note(const RecordingStore& store, std::string_view id);

// The note's text after its front matter and its embed line (exactly the notes text for a
// note this program wrote); absent when no note names the id. "read vault note: {}".
Result<std::optional<std::string>> read_vault_note_body(const RecordingStore& store, std::string_view id);

// A record copied along with its folder (a duplicate, a sync tool's conflict copy) names the
// attachment of the recording it was copied from, and a note named after that attachment is
// the other recording's too: a job that wrote, moved or removed either would take them from
// the other one. So every job that touches a recording's attachment or the note named after
// it first asks this: ok when no other record names the attachment, else "{audio} is the
// audio of {n} recordings" (the caller says what it did not do); the listing's own texts.
// Either recording may be the copy, so both are refused alike.
Status attachment_is_its_own(const RecordingStore& store, std::string_view audio);

// Ok unless the note at `note` names another recording than `id` in its front block:
// "{file name} is the note of the recording {other id}"; the index's texts.
Status note_is_not_anothers(const RecordingStore& store, const fs::path& note, std::string_view id);

// Removes the note that names the id, if any; already gone is fine; else
// "delete vault note: {}". The attachment stays.
Status delete_vault_note(const RecordingStore& store, std::string_view id);

// Giving the note and the attachment of recording `id` the basename of a new title (made
// unique against other files), with the note's embed and title lines rewritten. The rename
// is planned first (nothing on disk changes), then its steps join a change of the recording
// (storage::Change) around the caller's new record, so that the record, the note and the
// attachment change together or not at all:
//   add_note_rename         the attachment's move ("rename attachment: {}"), then the note
//                           under its new name;
//   (the caller's record, naming new_audio)
//   add_old_note_removal    the old note, when it had another name (a failure is ignored).
// Callers hold the recording's record lock.
struct NoteText {
  fs::path path;     // where the note is being written
  std::string text;  // its text
};
struct NoteRename {
  std::string new_audio;  // the attachment's name after the rename (the current one: no change)
  fs::path vault;
  std::string old_audio;
  bool audio_moves = false;          // the attachment is a regular file that gets the new name
  std::optional<fs::path> old_note;  // the note before the rename, if there is one
  fs::path new_note;
  std::optional<std::string> new_text;  // the note's text under its new name

  bool changes_files() const { return new_audio != old_audio; }
};
// "invalid audio filename: {}", the index's texts, "read note for rename: {}". `note` is the
// note the caller writes in the same change (the notes job), instead of the one the index
// finds.
Result<NoteRename> plan_note_rename(const RecordingStore& store, std::string_view id, std::string_view created_at,
                                    std::string_view current_audio, std::string_view new_title,
                                    const std::optional<NoteText>& note = std::nullopt);
Status add_note_rename(storage::Change& change, const NoteRename& rename);
Status add_old_note_removal(storage::Change& change, const NoteRename& rename);

}  // namespace vorn::vault
