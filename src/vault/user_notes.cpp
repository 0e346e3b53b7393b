// The audio read and the user's own note and title of a recording.
#include <unistd.h>

#include <fmt/format.h>

#include "src/core/text.h"
#include "src/storage/files.h"
#include "src/storage/names.h"
#include "src/storage/store_write.h"
#include "src/vault/library_commands.h"
#include "src/vault/notes.h"

namespace vorn::vault {
namespace {

// The readers and writers below share these names, so a note already saved under an old name would
// read as empty after a change here.
constexpr std::string_view kUserNote = "user-note.md";
constexpr std::string_view kUserNoteTitle = "user-note-title.txt";
constexpr std::string_view kInvalidUtf8 = "stream did not contain valid UTF-8";

// The audio a recording plays: its vault attachment when the record names one (the name
// checked like a page's), else "recording.mp3" in its folder. No fallback between them.
Result<fs::path> audio_path(const RecordingStore& store, const fs::path& folder, const storage::RecordingMeta& meta) {
  if (!meta.audio_file) return folder / "recording.mp3";
  // The name comes from the stored record, so it is checked before it is joined to the vault's
  // path.
  if (auto valid = storage::validate_audio_filename(*meta.audio_file); !valid) return fail(valid.error());
  auto vault = store.vault_dir();
  if (!vault) return fail(vault.error());
  return attachment_path(*vault, *meta.audio_file);
}

// The recording's folder is made with its missing parents; a write that fails takes away
// again the folders it made (only while empty), so that no folder without a record is left.
Status write_in_folder(const RecordingStore& store, const fs::path& folder, std::string_view name,
                       std::string_view text) {
  // The list is filled before create_dirs runs, because afterwards a new folder can't be told from
  // one that was already there.
  std::vector<fs::path> made;  // innermost first
  std::error_code ec;
  // Climbs from the recording's folder to the first path that exists. With only /v present, /v/a/b
  // gives b, then a. symlink_status does not follow links, so a dangling link counts as present
  // and is never listed. The root is its own parent, which ends the climb there.
  for (fs::path missing = folder; !missing.empty() && missing != missing.parent_path() &&
                                  fs::symlink_status(missing, ec).type() == fs::file_type::not_found;
       missing = missing.parent_path()) {
    made.push_back(missing);
  }
  // Innermost first, since a parent can be empty only once its child is gone. A folder that holds
  // something stays, and the loop ends there because its parents then hold it too.
  auto take_back = [&] {
    for (const fs::path& path : made) {
      if (::rmdir(path.c_str()) != 0) break;
    }
  };
  if (auto created = storage::create_dirs(folder); !created) {
    take_back();
    return fail(fmt::format("create recording note dir: {}", created.error().message()));
  }
  Status written = storage::write_file_atomic(store.environment(), folder / name, text);
  // If the folder was there before the call, the list is empty and nothing is removed, so an
  // earlier note or title is untouched.
  if (!written) take_back();
  return written;
}

}  // namespace

// Goes from id to folder, to record, to audio path, and stops at the first failure. A recording
// without a readable record therefore has no audio, even if "recording.mp3" lies in its folder.
Result<std::vector<uint8_t>> read_recording_audio(const RecordingStore& store, std::string_view id) {
  auto folder = store.recording_dir(id);
  if (!folder) return fail(folder.error());
  auto meta = storage::read_recording_meta(*folder);
  if (!meta) return fail(meta.error());
  auto path = audio_path(store, *folder, *meta);
  if (!path) return fail(path.error());
  auto size = storage::metadata_size(*path);
  if (!size) return fail(fmt::format("read recording audio: {}", size.error().message()));
  // Refused on its size alone, before anything is loaded into memory. A file of exactly the cap is
  // still read.
  if (*size > kAudioReadCap) return fail(fmt::format("recording audio too large to play: {} bytes", *size));
  std::vector<uint8_t> bytes;
  if (auto read = storage::append_file(*path, bytes, kAudioReadCap); !read) {
    return fail(fmt::format("read recording audio: {}", read.error().message()));
  }
  // The file can have grown since its size was taken, so the bytes actually read are measured
  // against the cap again.
  if (bytes.size() > kAudioReadCap) {
    return fail(fmt::format("recording audio too large to play: {} bytes", bytes.size()));
  }
  return bytes;
}

// A recording without a note gives an empty string, not an error. Only a size lookup that reports
// "not found" counts as that; a file that is there but too large, unreadable or not UTF-8 is an
// error, so a caller does not mistake it for an empty note.
Result<std::string> read_recording_note(const RecordingStore& store, std::string_view id) {
  auto folder = store.recording_dir(id);
  if (!folder) return fail(folder.error());
  const fs::path path = *folder / kUserNote;
  auto size = storage::metadata_size(path);
  if (!size) {
    if (size.error().not_found()) return std::string();
    return fail(fmt::format("read recording note: {}", size.error().message()));
  }
  if (*size > kTextReadCap) return fail(fmt::format("recording note too large to read: {} bytes", *size));
  auto text = storage::read_file(path, kTextReadCap);
  if (!text) return fail(fmt::format("read recording note: {}", text.error().message()));
  if (text->size() > kTextReadCap) return fail(fmt::format("recording note too large to read: {} bytes", text->size()));
  if (!is_valid_utf8(*text)) return fail(fmt::format("read recording note: {}", kInvalidUtf8));
  return std::move(*text);
}

Status write_recording_note(const RecordingStore& store, std::string_view id, std::string_view markdown) {
  // Counts bytes, not characters, and comes before the folder is looked up, so a refused note
  // makes no folder.
  if (markdown.size() > kNoteWriteCap) {
    return fail(fmt::format("recording note too large to write: {} bytes", markdown.size()));
  }
  auto folder = store.recording_dir(id);
  if (!folder) return fail(folder.error());
  return write_in_folder(store, *folder, kUserNote, markdown);
}

Result<std::string> read_recording_note_title(const RecordingStore& store, std::string_view id) {
  auto folder = store.recording_dir(id);
  if (!folder) return fail(folder.error());
  // No size is asked for first, so a missing title file shows up as the read's own error and
  // becomes an empty title below.
  auto text = storage::read_file(*folder / kUserNoteTitle);
  if (!text) {
    if (text.error().not_found()) return std::string();
    return fail(fmt::format("read recording note title: {}", text.error().message()));
  }
  if (!is_valid_utf8(*text)) return fail(fmt::format("read recording note title: {}", kInvalidUtf8));
  return std::move(*text);
}

// Goes through write_in_folder as the note does, so a title can be saved before the recording's
// folder exists.
Status write_recording_note_title(const RecordingStore& store, std::string_view id, std::string_view title) {
  auto folder = store.recording_dir(id);
  if (!folder) return fail(folder.error());
  return write_in_folder(store, *folder, kUserNoteTitle, title);
}

}  // namespace vorn::vault
