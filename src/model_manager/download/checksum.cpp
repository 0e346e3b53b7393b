/*
 * Turns the text of a checksum manifest into digest and path pairs, then picks out the files a
 * bundle needs. parse_checksum_manifest splits the text into lines and has parse_line check each
 * one that is not blank; the first bad line fails the whole manifest. safe_relative_path vets both
 * the manifest's paths and the requested names, but the entries keep the path as written, and
 * select_required_files matches on that text.
 */
#include "src/model_manager/download/checksum.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include <fmt/format.h>

#include "src/core/text.h"

namespace vorn::model_download {

namespace {

constexpr std::size_t kDigestLength = 64;

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// The views point into `text`, which must outlive them. A final line end adds no empty line:
// "a\nb\n" gives two lines.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    if (end == std::string_view::npos) {
      lines.push_back(text);
      break;
    }
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text.remove_prefix(end + 1);
  }
  return lines;
}

Result<ChecksumEntry> parse_line(std::string_view line, std::size_t number) {
  // 64 digits, two separator characters and at least one path character make 67. This check also
  // keeps the fixed indexes below in range.
  if (line.size() < kDigestLength + 3) return fail(fmt::format("line {}: malformed", number));
  if (!std::all_of(line.begin(), line.begin() + kDigestLength, is_hex)) {
    return fail(fmt::format("line {}: invalid hash", number));
  }
  if (line[kDigestLength] != ' ' || (line[kDigestLength + 1] != ' ' && line[kDigestLength + 1] != '*')) {
    return fail(fmt::format("line {}: invalid separator", number));
  }
  std::string_view path = line.substr(kDigestLength + 2);
  // Only the verdict is used; the normalized path is thrown away and the entry stores the original
  // text.
  if (auto safe = safe_relative_path(path); !safe) return fail(fmt::format("line {}: {}", number, safe.error()));
  std::string digest(line.substr(0, kDigestLength));
  // Lower case here gives every entry one form of digest, whatever case the manifest used.
  std::transform(digest.begin(), digest.end(), digest.begin(),
                 [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
  return ChecksumEntry{std::move(digest), std::string(path)};
}

}  // namespace

Result<std::vector<ChecksumEntry>> parse_checksum_manifest(std::string_view text) {
  std::vector<ChecksumEntry> entries;
  std::size_t number = 0;
  for (std::string_view line : lines_of(text)) {
    ++number;
    // Skipped after counting, so line numbers in errors match the file as an editor shows it.
    if (trim_unicode_whitespace(line).empty()) continue;
    auto entry = parse_line(line, number);
    if (!entry) return fail(entry.error());
    entries.push_back(std::move(*entry));
  }
  if (entries.empty()) return fail("manifest is empty");
  return entries;
}

Result<std::filesystem::path> safe_relative_path(std::string_view text) {
  if (text.empty()) return fail("empty path");
  auto unsafe = [&] { return fail(fmt::format("unsafe path: {}", text)); };
  // A root (also the start of a share or a device path) or a drive.
  if (text.front() == '/' || text.front() == '\\') return unsafe();
  // Refuses "C:x" as well as "C:\x", since a drive letter needs no separator after it.
  if (text.size() >= 2 && text[1] == ':' && std::isalpha(static_cast<unsigned char>(text[0]))) return unsafe();

  std::filesystem::path out;
  bool first = true;
  std::size_t start = 0;
  // With "a/" the last pass starts at the end of the text and finds an empty name; start then
  // passes the size and the loop ends.
  while (start <= text.size()) {
    std::size_t end = text.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view name = text.substr(start, end - start);
    start = end + 1;
    // Doubled and trailing separators vanish: "a//b/" becomes a/b.
    if (name.empty()) continue;
    if (name == ".") {
      // "./a" is refused, while "a/./b" becomes a/b.
      if (first) return unsafe();
      continue;
    }
    if (name == "..") return unsafe();
    first = false;
    out /= std::string(name);
  }
  return out;
}

Result<std::vector<ChecksumEntry>> select_required_files(const std::vector<ChecksumEntry>& entries,
                                                         const std::vector<std::string>& files) {
  std::vector<ChecksumEntry> selected;
  std::set<std::string> seen;
  for (const std::string& file : files) {
    if (auto safe = safe_relative_path(file); !safe) return fail(safe.error());
    if (!seen.insert(file).second) return fail(fmt::format("duplicate required model file {}", file));
    // Compares plain text, so "a/b" does not find an entry written "a\b".
    auto found = std::find_if(entries.begin(), entries.end(), [&](const ChecksumEntry& e) { return e.path == file; });
    if (found == entries.end()) return fail(fmt::format("required model file missing from manifest: {}", file));
    selected.push_back(*found);
  }
  if (selected.empty()) return fail("bundle selects no model files");
  return selected;
}

bool digests_match(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::filesystem::path part_path(const std::filesystem::path& destination) {
  return std::filesystem::path(destination.string() + ".part");
}

}  // namespace vorn::model_download
