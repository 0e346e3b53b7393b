/*
 * Turns a recording into a Markdown note and finds that note again through the id in its front
 * matter. Lookups, body reads and deletions go through the index of the store's listing cache,
 * which calls back into the parser here for notes it has to read. Rendering and parsing are two
 * halves of one format: the id line, the front block's fences and the embed line written by one
 * are what the other searches for, so they must change together. Writers make the vault layout
 * first, while readers take the vault path as it is.
 */
#include "src/vault/notes.h"

#include <fmt/format.h>

#include "src/core/error.h"
#include "src/core/text.h"
#include "src/storage/files.h"
#include "src/storage/front_matter.h"
#include "src/storage/names.h"
#include "src/storage/store_write.h"
#include "src/storage/transcript.h"

namespace vorn::vault {
namespace {

constexpr std::string_view kIdPrefix = "vorn_id:";

// The id a front block names: the first "vorn_id:" line with a non-empty value, read as YAML
// reads it (a value the user put in quotes is the text between them).
std::optional<std::string> id_of(std::string_view block) {
  // The lines are views into `block`, so subtracting the data pointers gives a line's offset
  // there. The scalar reader gets the whole block and that offset, not the line alone, because a
  // quoted value may run past the line's end.
  for (std::string_view line : split_lines(block)) {
    if (!line.starts_with(kIdPrefix)) continue;
    std::size_t at = std::size_t(line.data() - block.data()) + kIdPrefix.size();
    while (at < block.size() && (block[at] == ' ' || block[at] == '\t')) ++at;
    std::string value = storage::front_scalar(block, at);
    // An empty value does not end the search; a later id line can still name the recording.
    if (!value.empty()) return value;
  }
  return std::nullopt;
}

// The note's body: the rest after the front block, without its embed line and the empty
// line after it.
std::string body_of(std::string_view text) {
  auto front = split_front_matter(text);
  if (!front) return std::string(text);
  std::string_view rest = front->rest;
  std::size_t lf = rest.find('\n');
  // Without an embed line directly after the front block, the rest is returned untouched, leading
  // empty lines included.
  if (lf == std::string_view::npos || !rest.substr(0, lf).starts_with("![[")) return std::string(rest);
  rest.remove_prefix(lf + 1);
  // One LF goes, the one the renderer adds. Notes that begin with an LF of their own keep it:
  // "\nHi" is written after two LFs and comes back as "\nHi".
  if (rest.starts_with('\n')) rest.remove_prefix(1);
  return std::string(rest);
}

}  // namespace

// With std::filesystem's `/`, an absolute `name` would replace the vault path, so the attachment
// reader and writer below validate the name before calling this.
fs::path attachment_path(const fs::path& vault, std::string_view name) {
  return vault / "Attachments" / std::string(name);
}

Result<std::vector<uint8_t>> read_vault_attachment(const RecordingStore& store, std::string_view name) {
  if (auto valid = storage::validate_audio_filename(name); !valid) return fail(valid.error());
  auto vault = store.vault_dir();
  if (!vault) return fail(vault.error());
  std::vector<uint8_t> bytes;
  if (auto read = storage::append_file(attachment_path(*vault, name), bytes); !read) {
    return fail(fmt::format("read vault audio: {}", read.error().message()));
  }
  return bytes;
}

Status write_vault_attachment(const RecordingStore& store, std::string_view name, std::span<const uint8_t> bytes) {
  if (auto valid = storage::validate_audio_filename(name); !valid) return valid;
  // Also makes the Attachments folder that the write below needs.
  auto vault = store.ensure_vault();
  if (!vault) return fail(vault.error());
  return storage::write_file_atomic(store.environment(), attachment_path(*vault, name),
                                    std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string render_vault_note(const storage::RecordingMeta& meta, std::string_view audio_file, std::string_view notes) {
  std::string labels;
  for (const auto& participant : meta.participants) {
    // Works as the separator test even for an empty label, since its two quotes already make
    // `labels` non-empty.
    if (!labels.empty()) labels += ", ";
    labels += '"' + storage::escape_quoted(participant.label) + '"';
  }
  std::string text = fmt::format(
      "---\nvorn_id: {}\ntitle: \"{}\"\ndate: \"{}\"\nduration: \"{}\"\nparticipants: "
      "[{}]\n---\n![[Attachments/{}]]\n\n",
      meta.id, storage::escape_quoted(meta.title), storage::escape_quoted(meta.created_at),
      storage::format_clock(static_cast<double>(meta.duration_seconds)), labels, audio_file);
  text.append(notes);
  return text;
}

Status write_vault_note(const RecordingStore& store, std::string_view basename, const storage::RecordingMeta& meta,
                        std::string_view audio_file, std::string_view notes) {
  auto path = vault_note_path(store, basename);
  if (!path) return fail(path.error());
  return storage::write_file_atomic(store.environment(), *path, render_vault_note(meta, audio_file, notes));
}

Result<fs::path> vault_note_path(const RecordingStore& store, std::string_view basename) {
  if (auto valid = storage::validate_note_basename(basename); !valid) return fail(valid.error());
  auto vault = store.ensure_vault();
  if (!vault) return fail(vault.error());
  // The extension is joined as text, so nothing after a dot in the basename is cut off.
  return *vault / (std::string(basename) + ".md");
}

std::optional<FrontMatter> split_front_matter(std::string_view text) {
  if (!text.starts_with("---\n")) return std::nullopt;
  // The search starts after the opening fence, so that fence's own LF cannot serve as the start of
  // the closing one: "---\n---\n" has no front block. For "---\na: b\n---\nHi", `close` is 8, the
  // block is the 4 characters "a: b" and the rest starts at 13.
  std::size_t close = text.find("\n---\n", 4);
  if (close == std::string_view::npos) return std::nullopt;
  return FrontMatter{text.substr(4, close - 4), text.substr(close + 5)};
}

// The views point into `text`, which must outlive them. "a\r\n\nb\r" gives "a", "" and "b\r": the
// last CR stays because no LF follows it.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return lines;
}

Result<std::shared_ptr<const NoteIndex>> index_vault_notes(const RecordingStore& store) {
  auto vault = store.vault_dir();
  if (!vault) return fail(vault.error());
  return store.listing_cache().vault_notes(*vault, [](const fs::path& path) -> ListingCache::NoteRead {
    auto text = storage::read_file(path);
    // Marked as not read, so the next listing tries again. The empty results below count as read:
    // such a note names no recording until its file changes.
    if (!text) return {std::nullopt, false};
    if (!is_valid_utf8(*text)) return {};
    auto front = split_front_matter(*text);
    if (!front) return {};
    return {id_of(front->block)};
  });
}

Result<std::optional<fs::path>> find_vault_note(const RecordingStore& store, std::string_view id) {
  auto index = index_vault_notes(store);
  if (!index) return fail(index.error());
  auto it = (*index)->find(std::string(id));
  if (it == (*index)->end()) return std::optional<fs::path>();
  return std::optional<fs::path>(it->second);
}

Result<std::optional<std::string>> read_vault_note_body(const RecordingStore& store, std::string_view id) {
  auto note = find_vault_note(store, id);
  if (!note) return fail(note.error());
  if (!*note) return std::optional<std::string>();
  // The index holds paths, not texts, so the note is read afresh here; one that vanished since the
  // lookup gives an error, not an absent body.
  auto text = storage::read_file(**note);
  if (!text) return fail(fmt::format("read vault note: {}", text.error().message()));
  if (!is_valid_utf8(*text)) {
    return fail(fmt::format("read vault note: {}", "stream did not contain valid UTF-8"));
  }
  return std::optional<std::string>(body_of(*text));
}

Status attachment_is_its_own(const RecordingStore& store, std::string_view audio) {
  auto hidden = store.hidden_dir();
  if (!hidden) return fail(hidden.error());
  auto listing = store.listing_cache().recordings(*hidden);
  if (!listing) return fail(listing.error());
  std::size_t naming = 0;
  for (const auto& listed : **listing) naming += listed->summary.audio_file == audio ? 1 : 0;
  // A count of 0 passes as well as 1, so an attachment that no listed record names is not refused.
  if (naming > 1) return fail(fmt::format("{} is the audio of {} recordings", audio, naming));
  return ok();
}

Status note_is_not_anothers(const RecordingStore& store, const fs::path& note, std::string_view id) {
  auto index = index_vault_notes(store);
  if (!index) return fail(index.error());
  // The index is keyed by id, so finding a path means walking it. Paths compare by their spelling,
  // not by the file they reach, so `note` must be built from the same vault path as the index. A
  // note without an id is not in the index and passes.
  for (const auto& [named, path] : **index) {
    if (path == note && named != id)
      return fail(fmt::format("{} is the note of the recording {}", note.filename().string(), named));
  }
  return ok();
}

Status delete_vault_note(const RecordingStore& store, std::string_view id) {
  auto note = find_vault_note(store, id);
  if (!note) return fail(note.error());
  if (!*note) return ok();
  if (auto removed = storage::remove_file_if_present(**note); !removed) {
    return fail(fmt::format("delete vault note: {}", removed.error().message()));
  }
  return ok();
}

}  // namespace vorn::vault
