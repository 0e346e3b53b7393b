// Re-titling a recording's vault note and attachment.
#include <fmt/format.h>

#include "src/core/error.h"
#include "src/core/log.h"
#include "src/storage/store_write.h"
#include "src/core/text.h"
#include "src/storage/files.h"
#include "src/storage/names.h"
#include "src/storage/transcript.h"
#include "src/vault/basename.h"
#include "src/vault/notes.h"

namespace vorn::vault {
namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// The note's text with the new embed and, in its front block, the new title line.
std::string retitled_text(std::string text, std::string_view current_audio, std::string_view new_audio,
                          std::string_view new_title) {
  replace_all(text, fmt::format("![[Attachments/{}]]", current_audio), fmt::format("![[Attachments/{}]]", new_audio));
  auto front = split_front_matter(text);
  if (!front) return text;
  std::string title_line = fmt::format("title: \"{}\"", storage::escape_quoted(new_title));
  std::string block;
  bool first = true;
  for (std::string_view line : split_lines(front->block)) {
    if (!first) block += '\n';
    first = false;
    block.append(line.starts_with("title:") ? std::string_view(title_line) : line);
  }
  return "---\n" + block + "\n---\n" + std::string(front->rest);
}

// The first of base, "base (2)", ... that no other note or attachment uses: the note being
// renamed and the attachment being renamed do not count against it.
std::string final_basename(const fs::path& vault, const std::string& base, const std::optional<fs::path>& note,
                           std::string_view current_audio) {
  const fs::path current = attachment_path(vault, current_audio);
  auto taken = [&](const std::string& b) {
    fs::path md = vault / (b + ".md");
    bool note_taken = storage::path_exists(md) && (!note || md != *note);
    fs::path mp3 = attachment_path(vault, b + ".mp3");
    bool audio_taken = storage::path_exists(mp3) && mp3 != current;
    return note_taken || audio_taken;
  };
  std::string candidate = base;
  for (uint64_t n = 2; taken(candidate); ++n) candidate = fmt::format("{} ({})", base, n);
  return candidate;
}

// Moves VAULT/Attachments/current to its new name when it is a regular file (a missing
// attachment is no error: the note still gets the new embed); true when it moved.
// "rename attachment: {}".
Result<bool> move_attachment(const fs::path& vault, std::string_view current_audio, std::string_view new_audio) {
  const fs::path from = attachment_path(vault, current_audio);
  if (!storage::is_regular(from)) return false;
  std::error_code ec;
  fs::rename(from, attachment_path(vault, new_audio), ec);
  if (ec) return fail(fmt::format("rename attachment: {}", error_message(ec)));
  return true;
}

// Takes back the note written for a rename whose attachment could not move. A failure of
// the undo is only logged: the rename's own failure is what the caller reports.
void undo_note(const storage::Environment& env, const fs::path& old_note, const fs::path& new_note,
               const std::string& old_text) {
  std::string failure;
  if (new_note == old_note) {
    if (auto undone = storage::write_file_atomic(env, new_note, old_text); !undone) failure = undone.error();
  } else if (auto removed = storage::remove_file_if_present(new_note); !removed) {
    failure = removed.error().message();
  }
  if (!failure.empty()) log_line(fmt::format("rename: undo note {}: {}", new_note.filename().string(), failure));
}

}  // namespace

Result<NoteRename> prepare_note_rename(const RecordingStore& store, std::string_view id, std::string_view created_at,
                                       std::string_view current_audio, std::string_view new_title) {
  if (auto valid = storage::validate_audio_filename(current_audio); !valid) return fail(valid.error());
  auto vault = store.vault_dir();
  if (!vault) return fail(vault.error());
  NoteRename rename;
  rename.vault = *vault;
  rename.old_audio = std::string(current_audio);
  const std::string base = note_basename(created_at, new_title, id);
  const bool has_mp3 = current_audio.ends_with(".mp3");
  if (current_audio == (has_mp3 ? base + ".mp3" : base)) {
    rename.new_audio = std::string(current_audio);
    return rename;
  }

  auto index = index_vault_notes(store);
  if (!index) return fail(index.error());
  if (auto it = index->find(std::string(id)); it != index->end()) rename.old_note = it->second;

  const std::string final_base = final_basename(*vault, base, rename.old_note, current_audio);
  rename.new_audio = final_base + ".mp3";
  rename.new_note = *vault / (final_base + ".md");

  if (rename.old_note) {
    auto text = storage::read_file(*rename.old_note);
    if (!text) return fail(fmt::format("read note for rename: {}", text.error().message()));
    if (!is_valid_utf8(*text)) {
      return fail(fmt::format("read note for rename: {}", "stream did not contain valid UTF-8"));
    }
    rename.old_text = std::move(*text);
    std::string rewritten = retitled_text(*rename.old_text, current_audio, rename.new_audio, new_title);
    if (auto written = storage::write_file_atomic(store.environment(), rename.new_note, rewritten); !written) return fail(written.error());
  }

  auto moved = move_attachment(*vault, current_audio, rename.new_audio);
  if (!moved) {
    if (rename.old_note) undo_note(store.environment(), *rename.old_note, rename.new_note, *rename.old_text);
    return fail(moved.error());
  }
  rename.audio_moved = *moved;
  return rename;
}

void commit_note_rename(const NoteRename& rename) {
  if (rename.old_note && *rename.old_note != rename.new_note) (void)storage::remove_file_if_present(*rename.old_note);
}

Status undo_note_rename(const RecordingStore& store, const NoteRename& rename) {
  if (rename.audio_moved) {
    std::error_code ec;
    fs::rename(attachment_path(rename.vault, rename.new_audio), attachment_path(rename.vault, rename.old_audio), ec);
    if (ec) return fail(fmt::format("undo rename: attachment: {}", error_message(ec)));
  }
  if (!rename.old_note) return ok();
  // The old note file is still in place unless the rename rewrote it where it stood.
  if (*rename.old_note == rename.new_note) {
    if (auto restored = storage::write_file_atomic(store.environment(), rename.new_note, *rename.old_text); !restored)
      return fail(fmt::format("undo rename: note: {}", restored.error()));
    return ok();
  }
  if (auto removed = storage::remove_file_if_present(rename.new_note); !removed)
    return fail(fmt::format("undo rename: note: {}", removed.error().message()));
  return ok();
}

}  // namespace vorn::vault
