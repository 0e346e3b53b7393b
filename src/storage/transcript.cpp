/*
 * Builds a recording's Markdown transcript: front matter from the record, then one block per
 * segment with speaker, start time and trimmed text. Speaker names come from the stored
 * participants where they exist, else from the speaker number. Rendering only returns the text;
 * writing it to the folder is a separate call.
 */
#include "src/storage/transcript.h"

#include <cmath>
#include <set>

#include <fmt/format.h>

#include "src/core/text.h"
#include "src/storage/store_write.h"

namespace vorn::storage {
namespace {

// The names of the participants line: the stored labels, or one "Speaker n+1" per distinct
// speaker number of the segments, in ascending order.
std::vector<std::string> speaker_names(const RecordingMeta& meta, std::span<const Segment> segments) {
  std::vector<std::string> names;
  if (!meta.participants.empty()) {
    for (const auto& participant : meta.participants) names.push_back(participant.label);
    return names;
  }
  // The set drops repeats and sorts, so speakers 2, 0, 2 give "Speaker 1" and "Speaker 3".
  std::set<uint32_t> speakers;
  for (const auto& segment : segments) speakers.insert(segment.speaker);
  for (uint32_t speaker : speakers) names.push_back(fmt::format("Speaker {}", uint64_t{speaker} + 1));
  return names;
}

std::string segment_label(const RecordingMeta& meta, uint32_t speaker) {
  for (const auto& participant : meta.participants) {
    if (participant.id == speaker) return participant.label;
  }
  // Reached also when participants are stored but none has this id. Widening before adding 1 makes
  // the highest 32-bit number give 4294967296 instead of wrapping to 0.
  return fmt::format("Speaker {}", uint64_t{speaker} + 1);
}

}  // namespace

std::string format_clock(double seconds) {
  uint64_t whole = 0;
  if (seconds > 0) {  // NaN and negatives stay 0
    double truncated = std::trunc(seconds);
    // As a double the limit rounds to 2^64, the first value a uint64_t cannot hold; converting
    // that or more would be undefined.
    whole = truncated >= 18446744073709551615.0 ? UINT64_MAX : static_cast<uint64_t>(truncated);
  }
  // 3725.9 seconds become 3725, that is 1 hour, 2 minutes and 5 seconds: "01:02:05".
  return fmt::format("{:02}:{:02}:{:02}", whole / 3600, (whole % 3600) / 60, whole % 60);
}

std::string render_transcript_markdown(const RecordingMeta& meta, std::span<const Segment> segments) {
  std::string names;
  for (const auto& name : speaker_names(meta, segments)) {
    if (!names.empty()) names += ", ";
    names += '"' + escape_quoted(name) + '"';
  }
  std::string text = fmt::format("---\ntitle: \"{}\"\ndate: \"{}\"\nduration: \"{}\"\nparticipants: [{}]\n---\n\n",
                                 escape_quoted(meta.title), escape_quoted(meta.created_at),
                                 format_clock(static_cast<double>(meta.duration_seconds)), names);
  for (const auto& segment : segments) {
    text += fmt::format("**{}** [{}]\n{}\n\n", segment_label(meta, segment.speaker), format_clock(segment.start),
                        trim_unicode_whitespace(segment.text));
  }
  return text;
}

Status write_transcript_file(const std::filesystem::path& folder, std::string_view text) {
  return write_file_atomic(folder / kTranscriptFile, text);
}

}  // namespace vorn::storage
