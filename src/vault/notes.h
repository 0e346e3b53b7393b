#pragma once
// The vault's side of a recording: its audio under VAULT/Attachments and its Markdown note
// directly in VAULT, found by the id in its front matter (never by its file name, which the
// user may change).
//
// No lock guards the vault files; every operation reads the folder afresh (nothing cached).
// Blocking; any thread.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/result.h"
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
// vault gives an empty map. "read vault dir: {}", a listing error's own text.
Result<std::map<std::string, fs::path>> index_vault_notes(const RecordingStore& store);

Result<std::optional<fs::path>> find_vault_note(const RecordingStore& store, std::string_view id);

// The note's text after its front matter and its embed line (exactly the notes text for a
// note this program wrote); absent when no note names the id. "read vault note: {}".
Result<std::optional<std::string>> read_vault_note_body(const RecordingStore& store, std::string_view id);

// Removes the note that names the id, if any; already gone is fine; else
// "delete vault note: {}". The attachment stays.
Status delete_vault_note(const RecordingStore& store, std::string_view id);

// Gives the note and the attachment of recording `id` the basename of `new_title` (made
// unique against other files) and rewrites the note's embed and title lines, in two steps,
// for callers that write the record afterwards and must be able to take the rename back
// when that write fails. prepare_note_rename writes the new note and moves the attachment
// but keeps the old note file; it fails with "invalid audio filename: {}", the index's
// texts, "read note for rename: {}", the atomic write's texts or "rename attachment: {}"
// (after undoing the note). Commit removes the old note; undo moves the attachment back
// and puts the old note (text and path) back, failing with the first step that could not
// be undone ("undo rename: {}"). Not serialised: callers hold the recording's record lock.
struct NoteRename {
  std::string new_audio;  // the attachment's name after the rename
  fs::path vault;
  std::string old_audio;
  std::optional<fs::path> old_note;  // the note before the rename, if there was one
  fs::path new_note;
  std::optional<std::string> old_text;  // the old note's text
  bool audio_moved = false;
};
Result<NoteRename> prepare_note_rename(const RecordingStore& store, std::string_view id, std::string_view created_at,
                                       std::string_view current_audio, std::string_view new_title);
void commit_note_rename(const NoteRename& rename);
Status undo_note_rename(const RecordingStore& store, const NoteRename& rename);

}  // namespace vorn::vault
