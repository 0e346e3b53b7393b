/*
 * Decides whether a new clip continues the newest recording, and does the checked arithmetic for
 * joining the two. find_appendable_recording lists the summaries and hands them to appendable_in,
 * which compares the clip's start with the end found by end_of. The time and length helpers return
 * nothing instead of wrapping, and the offset helpers work on copies.
 */
#include "src/storage/append.h"

#include "src/core/time.h"
#include "src/storage/names.h"
#include "src/storage/summaries.h"

namespace vorn::storage {
namespace {

using Nanos = __int128;

// 128 bits are needed because a 64-bit count of seconds times 1'000'000'000 can overflow 64 bits.
Nanos instant(int64_t seconds, uint32_t nanos) { return Nanos{seconds} * 1'000'000'000 + nanos; }

// The end of a recording: `lastClipEndAt` as it stands, else its start plus its length.
std::optional<Nanos> end_of(const LocalRecordingSummary& recording) {
  if (recording.last_clip_end_at) {
    auto end = parse_date_time(*recording.last_clip_end_at);
    // A stored end that does not parse is not replaced by start plus length: the recording then
    // takes no append.
    if (!end) return std::nullopt;
    return instant(end->unix_seconds, end->nanos);
  }
  auto created = parse_date_time(recording.created_at);
  if (!created) return std::nullopt;
  // A length beyond any representable date leaves no end (and no append).
  if (recording.duration_seconds > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  __int128 end_second = __int128{created->unix_seconds} + static_cast<int64_t>(recording.duration_seconds);
  if (end_second > INT64_MAX || !representable(static_cast<int64_t>(end_second))) return std::nullopt;
  return instant(static_cast<int64_t>(end_second), created->nanos);
}

}  // namespace

std::optional<std::string> appendable_in(std::span<const LocalRecordingSummary> newest_first, std::string_view start) {
  if (newest_first.empty()) return std::nullopt;
  const LocalRecordingSummary& newest = newest_first.front();
  // A recording is never its own target, as when the clip's start yields the id already stored.
  if (newest.id == recording_id_from_timestamp(start)) return std::nullopt;
  if (newest.status != RecordingStatus::kDone) return std::nullopt;
  auto begin = parse_date_time(start);
  auto end = end_of(newest);
  if (!begin || !end) return std::nullopt;
  Nanos gap = instant(begin->unix_seconds, begin->nanos) - *end;
  // For an end at 10:00:00, a start at 10:05:00 gives a gap of exactly 300 s and qualifies; one
  // nanosecond later does not, nor does a start before the end.
  if (gap < 0 || gap > Nanos{kAppendWindowSeconds} * 1'000'000'000) return std::nullopt;
  return newest.id;
}

Result<std::optional<std::string>> find_appendable_recording(const std::filesystem::path& hidden_folder,
                                                             std::string_view start) {
  auto recordings = list_recording_summaries(hidden_folder);
  if (!recordings) return fail(recordings.error());
  return appendable_in(*recordings, start);
}

std::optional<std::string> timestamp_plus_seconds(std::string_view time, int64_t seconds) {
  auto parsed = parse_date_time(time);
  if (!parsed) return std::nullopt;
  __int128 sum = __int128{parsed->unix_seconds} + seconds;
  // The sum is made in 128 bits and tested before the cast, which would otherwise change its
  // value.
  if (sum < INT64_MIN || sum > INT64_MAX || !representable(static_cast<int64_t>(sum))) return std::nullopt;
  return rfc3339_utc_offset_seconds(static_cast<int64_t>(sum));
}

std::optional<std::string> clip_end_at(std::string_view created_at, uint64_t seconds) {
  // Beyond INT64_MAX the cast below would turn the length negative and put the end before the
  // start.
  if (seconds > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return timestamp_plus_seconds(created_at, static_cast<int64_t>(seconds));
}

std::optional<uint64_t> joined_duration(uint64_t recording_seconds, uint64_t clip_seconds) {
  uint64_t sum = 0;
  if (__builtin_add_overflow(recording_seconds, clip_seconds, &sum)) return std::nullopt;
  return sum;
}

std::vector<Segment> offset_segments(std::span<const Segment> segments, double time_offset, uint32_t speaker_offset) {
  std::vector<Segment> moved(segments.begin(), segments.end());
  for (auto& segment : moved) {
    segment.start += time_offset;
    segment.end += time_offset;
    segment.speaker += speaker_offset;
  }
  return moved;
}

std::vector<Participant> offset_participants(std::span<const Participant> participants, uint32_t id_offset) {
  std::vector<Participant> moved(participants.begin(), participants.end());
  for (auto& participant : moved) participant.id += id_offset;
  return moved;
}

}  // namespace vorn::storage
