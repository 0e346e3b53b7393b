#pragma once
// The shared basename of a recording's vault note (BASE.md) and attachment (BASE.mp3):
// "{date} {title}", made safe for file names on every desktop the vault may be opened on.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace vorn::vault {

// A basename is cut to at most this many bytes (on a character boundary), so that BASE.md,
// BASE.mp3, the "(n)" form and the atomic write's temporary name stay well inside the
// file system's 255-byte name limit however long the title is.
inline constexpr std::size_t kMaxBasenameBytes = 150;

// Drops '"' '*' '/' ':' '<' '>' '?' '\' '|' and control characters, removes ".." until none
// is left, and collapses white space runs to single spaces (ends trimmed).
std::string sanitize_basename(std::string_view text);

// "{date} {title}": the date of `created_at` in its own offset ("%Y-%m-%d"), or its first ten
// characters sanitized when it does not parse; the sanitized title, or the sanitized
// `fallback` when that is empty. Trailing full stops are dropped from the title part (a
// name ending in '.' would give "...md" and "...mp3", which hold ".."), and the whole is cut
// to kMaxBasenameBytes.
std::string note_basename(std::string_view created_at, std::string_view title, std::string_view fallback);

// `base` when neither VAULT/base.md nor VAULT/Attachments/base.mp3 exists, else the first free
// "base (n)" for n = 2, 3, ...
std::string unique_basename(const std::filesystem::path& vault, std::string_view base);

}  // namespace vorn::vault
