/*
 * Builds the name that a recording's note and attachment share. note_basename joins a date part
 * and a title part, then cuts the whole to the byte limit; text taken from the caller passes
 * through sanitize_basename first, while a parsed date is formatted from its numbers.
 * unique_basename takes a base name as given and looks at the disk for a free form of it; the
 * other functions work on text alone.
 */
#include "src/vault/basename.h"

#include <fmt/format.h>

#include "src/core/text.h"
#include "src/core/time.h"
#include "src/storage/files.h"

namespace vorn::vault {
namespace {

bool dropped(char32_t c) {
  switch (c) {
    case '"':
    case '*':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '\\':
    case '|':
      return true;
    default:
      return c <= 0x1f || (c >= 0x7f && c <= 0x9f);
  }
}

// A run of dots shrinks by pairs: "..." leaves "." and "...." leaves nothing.
std::string remove_double_dots(std::string text) {
  while (text.find("..") != std::string::npos) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
      if (text.compare(i, 2, "..") == 0) {
        i += 2;
      } else {
        out += text[i++];
      }
    }
    text = std::move(out);
  }
  return text;
}

// The first `n` characters.
std::string_view first_characters(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < text.size() && count < n; ++count) {
    std::size_t len = 0;
    decode_utf8_at(text, i, len);
    i += len;
  }
  return text.substr(0, i);
}

std::string date_part(std::string_view created_at) {
  if (auto parsed = parse_date_time(created_at)) {
    return fmt::format("{:04}-{:02}-{:02}", parsed->year, parsed->month, parsed->day);
  }
  // Ten characters, not bytes, and sanitized because they go into a file name: "2024/01/02 x", if
  // it does not parse, gives "20240102".
  return sanitize_basename(first_characters(created_at, 10));
}

// The title part: sanitized, without trailing full stops or white space.
std::string title_part(std::string_view text) {
  std::string title = sanitize_basename(text);
  while (!title.empty() && (title.back() == '.' || title.back() == ' ')) title.pop_back();
  return title;
}

}  // namespace

std::string sanitize_basename(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 0;
    char32_t c = decode_utf8_at(text, i, len);
    if (!dropped(c)) kept.append(text.substr(i, len));
    i += len;
  }
  // Must follow the dropping, which can bring two dots together: ".:." becomes ".." and then
  // nothing.
  kept = remove_double_dots(std::move(kept));
  std::string joined;
  for (std::string_view piece : split_unicode_whitespace(kept)) {
    if (!joined.empty()) joined += ' ';
    joined.append(piece);
  }
  return joined;
}

std::string note_basename(std::string_view created_at, std::string_view title, std::string_view fallback) {
  std::string date = date_part(created_at);
  std::string name = title_part(title);
  if (name.empty()) name = title_part(fallback);
  std::string base = date + " " + name;
  // The limit counts bytes: a date of 10 and the space leave 139 for the title.
  if (base.size() <= kMaxBasenameBytes) return base;
  // Cut the title, never inside a character, and tidy the new end the same way.
  std::string cut(cut_at_character_boundary(base, kMaxBasenameBytes));
  while (cut.size() > date.size() + 1 && (cut.back() == '.' || cut.back() == ' ')) cut.pop_back();
  return cut;
}

std::string unique_basename(const std::filesystem::path& vault, std::string_view base) {
  // Either file makes a name taken, as both go by one base: with "A.md" and "Attachments/A
  // (2).mp3" present, "A" gives "A (3)".
  auto taken = [&](const std::string& b) {
    return storage::path_exists(vault / (b + ".md")) || storage::path_exists(vault / "Attachments" / (b + ".mp3"));
  };
  std::string candidate(base);
  for (uint64_t n = 2; taken(candidate); ++n) candidate = fmt::format("{} ({})", base, n);
  return candidate;
}

}  // namespace vorn::vault
