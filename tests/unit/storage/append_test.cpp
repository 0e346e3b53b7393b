/*
 * Checks the rules for continuing an earlier recording with a new one, and the arithmetic this
 * needs. The first table writes recordings into a fresh store and asks find_appendable_recording
 * which id, if any, a given start may be appended to. The second covers timestamp_plus_seconds,
 * and the last test shifts segments and participants by a time and a speaker offset.
 */
#include "src/storage/append.h"

#include <gtest/gtest.h>

#include "tests/unit/storage/store_fixtures.h"

namespace vorn::storage {
namespace {

using testing::add_recording;
using testing::meta_of;
using testing::TempDir;

struct AppendCase {
  std::string name;
  std::vector<RecordingMeta> recordings;
  std::string start;
  // Nullopt means the lookup worked and found nothing to append to; an error fails the test in
  // each case, even when the start itself cannot be parsed.
  std::optional<std::string> expected;
};

// Readable case names in test listings.
void PrintTo(const AppendCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.name); }

RecordingMeta ended_at_ten(std::string id = "2024-05-01T09-00-00Z") {
  // 09:00:00 plus 3600 s: ends at 10:00:00.
  return meta_of(std::move(id), "2024-05-01T09:00:00Z", RecordingStatus::kDone, 3600);
}

// Takes the meta by value and returns the changed copy, so that a case can be written inline in
// the table.
RecordingMeta with(RecordingMeta meta, auto change) {
  change(meta);
  return meta;
}

class AppendRule : public ::testing::TestWithParam<AppendCase> {};

// The window runs from the end of the newest recording to 300 seconds later, both ends included.
// With an end at 10:00:00, a start at 10:05:00 still matches, one nanosecond more does not, and
// neither does 09:59:59. Times compare as instants: 12:03:00+02:00 is 10:03:00Z and matches.
TEST_P(AppendRule, PicksOnlyTheNewestRecordingInsideTheWindow) {
  TempDir dir;
  for (const auto& meta : GetParam().recordings) add_recording(dir / ".vorn", meta);
  auto found = find_appendable_recording(dir / ".vorn", GetParam().start);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, GetParam().expected);
}

// When last_clip_end_at is set it replaces created_at plus duration: with 11:00:00 there, a start
// at 11:04:00 matches, while 10:01:00 now lies before the end and does not. A duration of
// UINT64_MAX must give no match instead of wrapping round to some valid end.
INSTANTIATE_TEST_SUITE_P(
    Cases, AppendRule,
    ::testing::Values(
        AppendCase{"no_recordings", {}, "2024-05-01T10:05:00Z", std::nullopt},
        AppendCase{"exactly_at_the_window", {ended_at_ten()}, "2024-05-01T10:05:00Z", "2024-05-01T09-00-00Z"},
        AppendCase{"right_at_the_end", {ended_at_ten()}, "2024-05-01T10:00:00Z", "2024-05-01T09-00-00Z"},
        AppendCase{"a_millisecond_late", {ended_at_ten()}, "2024-05-01T10:05:00.001Z", std::nullopt},
        AppendCase{"a_nanosecond_late", {ended_at_ten()}, "2024-05-01T10:05:00.000000001Z", std::nullopt},
        AppendCase{"before_the_end", {ended_at_ten()}, "2024-05-01T09:59:59Z", std::nullopt},
        AppendCase{"other_offset_same_instant", {ended_at_ten()}, "2024-05-01T12:03:00+02:00", "2024-05-01T09-00-00Z"},
        AppendCase{"newest_failed_hides_older",
                   {with(ended_at_ten("2024-05-01T09-30-00Z"),
                         [](auto& m) {
                           // Starts at 09:30:00 and lasts 1800 s, so it ends at 10:00:00 just like
                           // the older recording. Both are inside the window at 10:01:00, and only
                           // the failed status of the newer one rules out a match; the search must
                           // not fall back to the older.
                           m.created_at = "2024-05-01T09:30:00Z";
                           m.duration_seconds = 1800;
                           m.status = RecordingStatus::kFailed;
                         }),
                    ended_at_ten()},
                   "2024-05-01T10:01:00Z",
                   std::nullopt},
        AppendCase{"newest_transcribing",
                   {with(ended_at_ten(), [](auto& m) { m.status = RecordingStatus::kTranscribing; })},
                   "2024-05-01T10:01:00Z",
                   std::nullopt},
        AppendCase{"same_id_as_the_clip",
                   {meta_of("2024-05-01T10-00-00Z", "2024-05-01T10:00:00Z", RecordingStatus::kDone, 0)},
                   "2024-05-01T10:00:00.400Z",
                   std::nullopt},
        AppendCase{"last_clip_end_wins",
                   {with(ended_at_ten(), [](auto& m) { m.last_clip_end_at = "2024-05-01T11:00:00+00:00"; })},
                   "2024-05-01T11:04:00Z",
                   "2024-05-01T09-00-00Z"},
        AppendCase{"last_clip_end_ignores_duration",
                   {with(ended_at_ten(), [](auto& m) { m.last_clip_end_at = "2024-05-01T11:00:00+00:00"; })},
                   "2024-05-01T10:01:00Z",
                   std::nullopt},
        AppendCase{"unparsable_created_at",
                   {with(ended_at_ten(), [](auto& m) { m.created_at = "2024/05/01 09:00"; })},
                   "2024-05-01T10:01:00Z",
                   std::nullopt},
        AppendCase{"unparsable_start", {ended_at_ten()}, "soon", std::nullopt},
        AppendCase{"duration_beyond_any_date",
                   {with(ended_at_ten(), [](auto& m) { m.duration_seconds = UINT64_MAX; })},
                   "2024-05-01T10:01:00Z",
                   std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST(AppendRuleFailure, IsTheWalksFailure) {
  TempDir dir;
  // A plain file where the recordings folder belongs makes the walk fail. That has to come back as
  // an error, not as the nullopt of an empty store.
  testing::write_text(dir / ".vorn" / "recordings", "file");
  auto found = find_appendable_recording(dir / ".vorn", "2024-05-01T10:00:00Z");
  ASSERT_FALSE(found);
  EXPECT_TRUE(found.error().starts_with("read recordings dir: ")) << found.error();
}

struct PlusCase {
  std::string time;
  int64_t seconds;
  std::optional<std::string> expected;
};

// Readable case names in test listings.
void PrintTo(const PlusCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.time); }

class TimestampPlusSeconds : public ::testing::TestWithParam<PlusCase> {};

// The fraction is dropped, not rounded: 10:30:00.750+02:00 is 08:30:00.750 in UTC, 90 s later is
// 08:31:30.750, and 08:31:30 is written.
TEST_P(TimestampPlusSeconds, GivesWholeSecondsInUtc) {
  EXPECT_EQ(timestamp_plus_seconds(GetParam().time, GetParam().seconds), GetParam().expected);
}

// Nullopt covers a time without an offset, a day that does not exist and a sum beyond the
// representable range. Negative seconds may cross 1970.
INSTANTIATE_TEST_SUITE_P(Cases, TimestampPlusSeconds,
                         ::testing::Values(PlusCase{"2024-05-01T10:30:00.750+02:00", 90, "2024-05-01T08:31:30+00:00"},
                                           PlusCase{"2024-02-28T23:59:59Z", 1, "2024-02-29T00:00:00+00:00"},
                                           PlusCase{"1970-01-01T00:00:00Z", -1, "1969-12-31T23:59:59+00:00"},
                                           PlusCase{"2024-05-01t10:30:00z", 0, "2024-05-01T10:30:00+00:00"},
                                           PlusCase{"2024-05-01T10:30:00", 0, std::nullopt},
                                           PlusCase{"2024-02-30T10:30:00Z", 0, std::nullopt},
                                           PlusCase{"2024-05-01T10:30:00Z", INT64_MAX, std::nullopt}));

TEST(Offsets, MoveTimesAndRaiseSpeakers) {
  std::vector<Segment> segments{{0, "hi", 0.0, 4.25}};
  // 4.25 + 125.5 is exact in binary floating point, so comparing with == is fine here.
  EXPECT_EQ(offset_segments(segments, 125.5, 2), (std::vector<Segment>{{2, "hi", 125.5, 129.75}}));
  EXPECT_TRUE(offset_segments({}, 1.0, 1).empty());
  std::vector<Participant> participants{{0, "Speaker 1"}, {1, "Speaker 2"}};
  // Only the ids move; the names keep their old numbers, so id 3 is still "Speaker 1".
  EXPECT_EQ(offset_participants(participants, 3), (std::vector<Participant>{{3, "Speaker 1"}, {4, "Speaker 2"}}));
}

}  // namespace
}  // namespace vorn::storage
