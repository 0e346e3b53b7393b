#pragma once
// What an append of a new clip to a recent recording needs from the store: the rule that
// picks the recording, the end-time arithmetic and the shifts that move a clip's segments
// and speakers behind those already present. All synchronous; none changes a file.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/result.h"
#include "src/storage/records.h"

namespace vorn::storage {

// A clip that starts at most this long after the newest recording ended is appended to it.
inline constexpr int64_t kAppendWindowSeconds = 300;

// The id of the recording a clip starting at `start` (RFC 3339) should be appended to:
// only the newest recording of the walk is considered; it qualifies when its id differs
// from the clip's own, its status is "done" and the clip starts 0 to 300 s (inclusive,
// exact to the nanosecond) after its end (`lastClipEndAt`, else `createdAt` plus
// `durationSeconds`). Unparsable times or an end out of range give no id. Fails only when
// the walk fails (its texts).
Result<std::optional<std::string>> find_appendable_recording(const std::filesystem::path& hidden_folder,
                                                             std::string_view start);

// The rule over an already made list (newest first), for callers that hold one.
std::optional<std::string> appendable_in(std::span<const LocalRecordingSummary> newest_first, std::string_view start);

// `time` (RFC 3339) plus `seconds`, fraction dropped, as "YYYY-MM-DDTHH:MM:SS+00:00" in UTC;
// nothing when `time` does not parse or the sum leaves the representable range.
std::optional<std::string> timestamp_plus_seconds(std::string_view time, int64_t seconds);

// The end of a clip that starts at `created_at` and lasts `seconds`, for `lastClipEndAt`:
// nothing when the length lies beyond the signed 64-bit range (no end then, rather than one
// before the clip's start) or the end beyond the representable dates.
std::optional<std::string> clip_end_at(std::string_view created_at, uint64_t seconds);

// The length of a recording with a clip appended; nothing when the sum does not fit in 64
// bits (the append is then refused before anything is written).
std::optional<uint64_t> joined_duration(uint64_t recording_seconds, uint64_t clip_seconds);

// Copies with start and end moved by `time_offset` and speaker raised by `speaker_offset`.
std::vector<Segment> offset_segments(std::span<const Segment> segments, double time_offset, uint32_t speaker_offset);
// Copies with id raised by `id_offset`; labels unchanged.
std::vector<Participant> offset_participants(std::span<const Participant> participants, uint32_t id_offset);

}  // namespace vorn::storage
