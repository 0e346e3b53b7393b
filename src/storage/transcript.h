#pragma once
// "transcript.md" of a recording folder, and the front-matter helpers it shares with the
// vault note (src/vault): quoting (front_matter.h) and the hours:minutes:seconds form.
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "src/core/result.h"
#include "src/storage/front_matter.h"
#include "src/storage/records.h"

namespace vorn::storage {

// Whole seconds as "hh:mm:ss", hours not wrapped at 24, each field at least two digits.
// Truncated toward zero; negative values and NaN give 00:00:00.
std::string format_clock(double seconds);

// The Markdown transcript of a record and its segments (never fails).
std::string render_transcript_markdown(const RecordingMeta& meta, std::span<const Segment> segments);

inline constexpr std::string_view kTranscriptFile = "transcript.md";

// Writes "transcript.md" in the folder atomically ("write tmp: {}", "rename: {}").
Status write_transcript_file(const std::filesystem::path& folder, std::string_view text);

}  // namespace vorn::storage
