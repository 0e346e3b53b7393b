// Re-titling a recording's vault note and attachment.
#include <fmt/format.h>

#include "src/core/text.h"
#include "src/storage/files.h"
#include "src/storage/front_matter.h"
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

// What an older writer of the title line can have left on the lines after it: the rest of a
// title with a raw line break, cut off by a re-titling that replaced only the first line
// (`line two"`). Such a line is no key, no comment, no list item and not indented, so no
// YAML parser could read the block with it; the run of them up to the last that ends with
// the old closing quote goes, other lines stay.
bool is_title_leftover(std::string_view line) {
  if (line.empty() || line.starts_with(' ') || line.starts_with('\t') || line.starts_with('#') ||
      line.starts_with('-') || line == "---")
    return false;
  std::size_t colon = line.find(':');
  while (colon != std::string_view::npos) {
    if (colon + 1 == line.size() || line[colon + 1] == ' ' || line[colon + 1] == '\t') return false;
    colon = line.find(':', colon + 1);
  }
  return true;
}

// The front block with every "title:" value, to its end (a quoted value over all its lines),
// replaced by the new title line; lines are joined with LF (a CR before an LF goes).
std::string retitled_block(std::string_view block, std::string_view title_line) {
  std::vector<std::string_view> lines = split_lines(block);
  auto offset_of = [&](std::string_view line) { return std::size_t(line.data() - block.data()); };
  std::string out;
  bool first = true;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!first) out += '\n';
    first = false;
    std::string_view line = lines[i];
    if (!line.starts_with("title:")) {
      out.append(line);
      continue;
    }
    std::size_t at = offset_of(line) + 6;
    while (at < block.size() && (block[at] == ' ' || block[at] == '\t')) ++at;
    const std::size_t end = storage::front_value_end(block, at);
    // The line that holds the value's end, and what follows the value there.
    std::size_t last = i;
    while (last + 1 < lines.size() && offset_of(lines[last + 1]) < end) ++last;
    out.append(title_line);
    const std::size_t tail_from = end - offset_of(lines[last]);
    if (tail_from < lines[last].size()) out.append(lines[last].substr(tail_from));
    i = last;
    // A leftover ends with the old value's closing quote.
    for (std::size_t k = i + 1; k < lines.size() && is_title_leftover(lines[k]); ++k) {
      if (lines[k].ends_with('"')) i = k;
    }
  }
  return out;
}

// The note's text with the new embed and, in its front block, the new title line.
std::string retitled_text(std::string text, std::string_view current_audio, std::string_view new_audio,
                          std::string_view new_title) {
  replace_all(text, fmt::format("![[Attachments/{}]]", current_audio), fmt::format("![[Attachments/{}]]", new_audio));
  auto front = split_front_matter(text);
  if (!front) return text;
  std::string title_line = fmt::format("title: \"{}\"", storage::escape_quoted(new_title));
  return "---\n" + retitled_block(front->block, title_line) + "\n---\n" + std::string(front->rest);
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

}  // namespace

Result<NoteRename> plan_note_rename(const RecordingStore& store, std::string_view id, std::string_view created_at,
                                    std::string_view current_audio, std::string_view new_title,
                                    const std::optional<NoteText>& note) {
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
  if (auto own = attachment_is_its_own(store, current_audio); !own)
    return fail(fmt::format("rename attachment: {}; nothing was renamed", own.error()));

  std::optional<std::string> text;
  if (note) {
    rename.old_note = note->path;
    text = note->text;
  } else {
    auto found = find_vault_note(store, id);
    if (!found) return fail(found.error());
    rename.old_note = *found;
    if (rename.old_note) {
      auto read = storage::read_file(*rename.old_note);
      if (!read) return fail(fmt::format("read note for rename: {}", read.error().message()));
      if (!is_valid_utf8(*read))
        return fail(fmt::format("read note for rename: {}", "stream did not contain valid UTF-8"));
      text = std::move(*read);
    }
  }

  const std::string final_base = final_basename(*vault, base, rename.old_note, current_audio);
  rename.new_audio = final_base + ".mp3";
  rename.new_note = *vault / (final_base + ".md");
  if (text) rename.new_text = retitled_text(std::move(*text), current_audio, rename.new_audio, new_title);
  rename.audio_moves = storage::is_regular(attachment_path(*vault, current_audio));
  return rename;
}

Status add_note_rename(storage::Change& change, const NoteRename& rename) {
  if (!rename.changes_files()) return ok();
  // The move first: when it fails nothing has changed yet.
  if (rename.audio_moves) {
    auto moved = change.move(attachment_path(rename.vault, rename.old_audio),
                             attachment_path(rename.vault, rename.new_audio), "rename attachment: {}");
    if (!moved) return moved;
  }
  if (rename.new_text) return change.write(rename.new_note, *rename.new_text);
  return ok();
}

Status add_old_note_removal(storage::Change& change, const NoteRename& rename) {
  if (!rename.changes_files() || !rename.old_note || *rename.old_note == rename.new_note) return ok();
  return change.remove(*rename.old_note);
}

}  // namespace vorn::vault
