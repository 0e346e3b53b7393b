#pragma once
// The checksum manifest of a model bundle ("SHA256SUMS": one "<64 hex> <space or *><path>"
// line per file), the rule that keeps every path of it inside the models folder, and the
// choice of a bundle's files from it. Pure functions; thread-safe.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/result.h"
#include "src/net/http_status.h"

namespace vorn::model_download {

struct ChecksumEntry {
  std::string digest;  // 64 lower-case hexadecimal characters
  std::string path;    // as written in the line
  bool operator==(const ChecksumEntry&) const = default;
};

// The accepted lines in order. Failures name the first bad line (counting blank lines):
// "line {}: malformed", "line {}: invalid hash", "line {}: invalid separator",
// "line {}: {}" (around safe_relative_path's text); "manifest is empty".
Result<std::vector<ChecksumEntry>> parse_checksum_manifest(std::string_view text);

// A path of plain names separated by '/' or '\' (Windows rules, so that a manifest means
// the same everywhere): no root, drive, share, leading "." or ".." anywhere. "empty path",
// "unsafe path: {}".
Result<std::filesystem::path> safe_relative_path(std::string_view text);

// The entries of `files`, in the order of `files` (the first manifest line of each path).
// "duplicate required model file {}", "required model file missing from manifest: {}",
// "bundle selects no model files", or safe_relative_path's text.
Result<std::vector<ChecksumEntry>> select_required_files(const std::vector<ChecksumEntry>& entries,
                                                         const std::vector<std::string>& files);

// Same length and the same characters, ASCII letters compared without regard to case.
bool digests_match(std::string_view a, std::string_view b);

// The destination with ".part" appended to its whole name.
std::filesystem::path part_path(const std::filesystem::path& destination);

using net::status_text;

}  // namespace vorn::model_download
