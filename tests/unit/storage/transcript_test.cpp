/*
 * Pins the exact text of the Markdown transcript, the clock format used in it, and the writing of
 * the file. The rendering cases start from weekly_sync, adjust a copy where needed, and compare
 * the whole output, so a changed space or line feed fails them.
 */
#include "src/storage/transcript.h"

#include <cmath>

#include <gtest/gtest.h>

#include "tests/unit/storage/temp_dir.h"

namespace vorn::storage {
namespace {

// The 3725 seconds are 1 h, 2 min and 5 s, which the expected headers show as 01:02:05.
RecordingMeta weekly_sync() {
  RecordingMeta meta;
  meta.title = "Weekly sync";
  meta.created_at = "2024-05-01T10:30:00.000Z";
  meta.duration_seconds = 3725;
  return meta;
}

// The name becomes part of the test's name, so it must be unique and made of letters, digits and
// underscores.
struct TranscriptCase {
  std::string name;
  RecordingMeta meta;
  std::vector<Segment> segments;
  std::string expected;
};

// Readable case names in test listings.
void PrintTo(const TranscriptCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.name); }

class Transcript : public ::testing::TestWithParam<TranscriptCase> {};

TEST_P(Transcript, RendersByteForByte) {
  EXPECT_EQ(render_transcript_markdown(GetParam().meta, GetParam().segments), GetParam().expected);
}

// Takes the metadata by value, so the change lands on a copy and a case can be written as a single
// expression.
RecordingMeta with(RecordingMeta meta, auto change) {
  change(meta);
  return meta;
}

// Speaker numbers count from 0 and labels from 1, so speaker 2 prints as "Speaker 3". Without
// names in the metadata, the participants line lists the speakers that occur, ordered by number
// and without repeats: segments 2, 0, 2 give Speaker 1, Speaker 3.
INSTANTIATE_TEST_SUITE_P(
    Files, Transcript,
    ::testing::Values(
        TranscriptCase{"worked_example",
                       weekly_sync(),
                       {{1, " Hello ", 0.0, 1.0}, {0, "Hi", 65.9, 70.0}},
                       "---\ntitle: \"Weekly sync\"\ndate: \"2024-05-01T10:30:00.000Z\"\nduration: \"01:02:05\"\n"
                       "participants: [\"Speaker 1\", \"Speaker 2\"]\n---\n\n"
                       "**Speaker 2** [00:00:00]\nHello\n\n**Speaker 1** [00:01:05]\nHi\n\n"},
        TranscriptCase{"no_segments",
                       with(weekly_sync(), [](auto& m) { m.duration_seconds = 0; }),
                       {},
                       "---\ntitle: \"Weekly sync\"\ndate: \"2024-05-01T10:30:00.000Z\"\nduration: \"00:00:00\"\n"
                       "participants: []\n---\n\n"},
        TranscriptCase{"only_speakers_that_occur",
                       weekly_sync(),
                       {{2, "a", 0, 1}, {0, "b", 1, 2}, {2, "c", 2, 3}},
                       "---\ntitle: \"Weekly sync\"\ndate: \"2024-05-01T10:30:00.000Z\"\nduration: \"01:02:05\"\n"
                       "participants: [\"Speaker 1\", \"Speaker 3\"]\n---\n\n"
                       "**Speaker 3** [00:00:00]\na\n\n**Speaker 1** [00:00:01]\nb\n\n**Speaker 3** [00:00:02]\nc\n\n"},
        TranscriptCase{"participants_not_covering_a_speaker",
                       with(weekly_sync(),
                            [](auto& m) {
                              // Given names replace the derived list, so speaker 4 is missing from
                              // the header but still labelled in the body. Its blank text trims to
                              // an empty line and its start of -1.5 shows as zero; a segment's end
                              // is not printed.
                              m.participants = {{0, "Ana"}};
                            }),
                       {{0, "x", 3661, 1}, {4, "\t \n", -1.5, 2}},
                       "---\ntitle: \"Weekly sync\"\ndate: \"2024-05-01T10:30:00.000Z\"\nduration: \"01:02:05\"\n"
                       "participants: [\"Ana\"]\n---\n\n"
                       "**Ana** [01:01:01]\nx\n\n**Speaker 5** [00:00:00]\n\n\n"},
        TranscriptCase{"escapes_title_and_date",
                       with(weekly_sync(),
                            [](auto& m) {
                              // Quotes and backslashes are escaped in the header, while line feeds
                              // inside a segment's text stay as they are.
                              m.title = "a \"b\" \\ c";
                              m.created_at = "\"";
                            }),
                       {{0, "keeps\ninner line feeds", 0, 1}},
                       "---\ntitle: \"a \\\"b\\\" \\\\ c\"\ndate: \"\\\"\"\nduration: \"01:02:05\"\n"
                       "participants: [\"Speaker 1\"]\n---\n\n**Speaker 1** [00:00:00]\nkeeps\ninner line feeds\n\n"}),
    [](const auto& info) { return info.param.name; });

TEST(ClockFormat, TruncatesAndDoesNotWrapHours) {
  EXPECT_EQ(format_clock(0), "00:00:00");
  EXPECT_EQ(format_clock(65.9), "00:01:05");
  EXPECT_EQ(format_clock(-1.5), "00:00:00");
  EXPECT_EQ(format_clock(std::nan("")), "00:00:00");
  // 90061 is 25 × 3600 + 61; hours run past 24 and, in the next case, past two digits.
  EXPECT_EQ(format_clock(90061), "25:01:01");
  EXPECT_EQ(format_clock(360000), "100:00:00");
}

TEST(TranscriptFile, IsWrittenAtomicallyIntoTheFolder) {
  testing::TempDir dir;
  ASSERT_TRUE(write_transcript_file(dir.path(), "text"));
  EXPECT_EQ(testing::read_text(dir / "transcript.md"), "text");
  // A missing folder is not created; the write fails at its temporary file.
  auto missing = write_transcript_file(dir / "absent", "text");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("write tmp: "));
}

}  // namespace
}  // namespace vorn::storage
