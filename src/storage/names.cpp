/*
 * Builds the store's folder paths, turns creation timestamps into ids usable as file names, and
 * checks ids and file names before use. The four validators share one rule set and differ only in
 * their message and in whether a colon is allowed. The id builders do not validate their result.
 */
#include "src/storage/names.h"

#include <fmt/format.h>

namespace vorn::storage {
namespace {

// C0 controls, DEL, and the C1 controls U+0080..U+009F (written in UTF-8 as C2 80..C2 9F).
bool holds_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Unsigned, because bytes from 0x80 up could be negative as plain char and pass for controls
    // below 0x20.
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7f) return true;
    if (byte == 0xc2 && i + 1 < text.size()) {
      auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

bool safe_name(std::string_view name, bool allow_colon) {
  if (name.empty() || name == ".") return false;
  if (name.find_first_of("/\\") != std::string_view::npos) return false;
  if (!allow_colon && name.find(':') != std::string_view::npos) return false;
  // Refuses two dots anywhere, so "a..b" fails as well as "..", which is why only "." needs its
  // own test above.
  if (name.find("..") != std::string_view::npos) return false;
  return !holds_control_character(name);
}

// `message` is a format string known only at run time; it needs one "{}" at most, for the name.
Status check(std::string_view name, bool allow_colon, const char* message) {
  if (safe_name(name, allow_colon)) return ok();
  return fail(fmt::format(fmt::runtime(message), name));
}

// Shared tail of both ids: ':' -> '-' and a final "Z".
std::string finish_id(std::string_view text) {
  std::string id(text);
  for (char& c : id) {
    if (c == ':') c = '-';
  }
  id += 'Z';
  return id;
}

std::string_view before_plus(std::string_view text) { return text.substr(0, text.find('+')); }

std::string_view without_trailing_z(std::string_view text) {
  while (!text.empty() && text.back() == 'Z') text.remove_suffix(1);
  return text;
}

}  // namespace

std::filesystem::path hidden_folder_of(const std::filesystem::path& vault) { return vault / ".vorn"; }

std::filesystem::path recordings_folder(const std::filesystem::path& hidden_folder) {
  return hidden_folder / "recordings";
}

Status validate_recording_id(std::string_view id) { return check(id, false, "invalid recording id: {}"); }

Status validate_pending_id(std::string_view id) { return check(id, false, "invalid pending audio id: {}"); }

Status validate_audio_filename(std::string_view name) { return check(name, true, "invalid audio filename: {}"); }

Status validate_note_basename(std::string_view name) { return check(name, true, "invalid note basename: {}"); }

// Drops the fraction: "2024-05-01T10:20:30.123+00:00" gives "2024-05-01T10-20-30Z", so two
// timestamps within the same second give the same id.
std::string recording_id_from_timestamp(std::string_view created_at) {
  std::string_view text = before_plus(created_at);
  if (auto dot = text.find('.'); dot != std::string_view::npos) {
    text = text.substr(0, dot);
  } else {
    text = without_trailing_z(text);
  }
  return finish_id(text);
}

// Keeps the fraction: the same timestamp gives "2024-05-01T10-20-30.123Z". An existing final "Z"
// is stripped first so that it is not doubled.
std::string pending_id_from_timestamp(std::string_view created_at) {
  return finish_id(without_trailing_z(before_plus(created_at)));
}

}  // namespace vorn::storage
