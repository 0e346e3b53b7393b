/*
 * Checks recording metadata and segments as files in a folder, and the JSON replies built from
 * summaries and status reports. Fixed records go through the write functions and the files are
 * compared byte for byte with literals; hand-written files go through the read functions, whose
 * values or exact error texts are checked. The same literals serve more than one test, so a change
 * of format shows up in several places. File tests each work in a temporary folder of their own.
 */
#include "src/storage/records.h"

#include <gtest/gtest.h>

#include "tests/unit/storage/temp_dir.h"

namespace vorn::storage {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Sets all the fields, with texts that need care in JSON: quotes, a two-byte UTF-8 letter, a tab
// and the control character 0x01. The times agree with each other: 3725 seconds is 1:02:05, which
// takes 10:30:00 to the last clip's end at 11:32:05.
RecordingMeta full_meta() {
  RecordingMeta meta;
  meta.id = "2024-05-01T10-30-00Z";
  meta.title = "Weekly \"sync\" \xc3\xbc";
  meta.created_at = "2024-05-01T10:30:00.000Z";
  meta.duration_seconds = 3725;
  meta.status = RecordingStatus::kDone;
  meta.language = "en";
  meta.participants = {{0, "Speaker 1"}, {1, "Ana"}};
  meta.model_version = "stt@a+seg@b";
  meta.error = "line\tbreak\x01";
  meta.notes_error = "notes failed";
  meta.last_clip_end_at = "2024-05-01T11:32:05+00:00";
  meta.audio_file = "2024-05-01 Weekly sync.mp3";
  meta.notes_written = "2024-05-01T11:40:00Z";
  meta.title_is_default = true;
  return meta;
}

constexpr std::string_view kFullMetaFile = R"({
  "id": "2024-05-01T10-30-00Z",
  "title": "Weekly \"sync\" ü",
  "createdAt": "2024-05-01T10:30:00.000Z",
  "durationSeconds": 3725,
  "status": "done",
  "language": "en",
  "participants": [
    {
      "id": 0,
      "label": "Speaker 1"
    },
    {
      "id": 1,
      "label": "Ana"
    }
  ],
  "modelVersion": "stt@a+seg@b",
  "error": "line\tbreak\u0001",
  "notesError": "notes failed",
  "lastClipEndAt": "2024-05-01T11:32:05+00:00",
  "audioFile": "2024-05-01 Weekly sync.mp3",
  "notesWritten": "2024-05-01T11:40:00Z",
  "titleIsDefault": true
})";

// What is left when no optional field is set. It is expected both from a fresh write and after
// reading a file with unknown and null keys, so the two tests must keep using the same id, title,
// creation text and status.
constexpr std::string_view kMinimalMetaFile = R"({
  "id": "x",
  "title": "t",
  "createdAt": "c",
  "durationSeconds": 0,
  "status": "transcribing",
  "participants": [],
  "titleIsDefault": false
})";

// A line break inside a text is written as \n, so a segment's text never spans lines of the file.
// Whole seconds keep their ".0", and 0.1 is written in its short form.
constexpr std::string_view kSegmentsFileText = R"({
  "language": "de",
  "participants": [
    {
      "id": 2,
      "label": "Speaker 3"
    }
  ],
  "segments": [
    {
      "speaker": 2,
      "text": "Hallo\nWelt",
      "start": 12.0,
      "end": 14.25
    },
    {
      "speaker": 2,
      "text": "",
      "start": 0.1,
      "end": 1e300
    }
  ]
})";

// One write and the file it must produce. The name also selects which file is compared, see the
// test below.
struct FileCase {
  std::string name;
  // Gets the temporary folder, not a file path; the function under test picks the file's name.
  std::function<void(const std::filesystem::path&)> write;
  // Only a view, so it must refer to text that outlives the test run, such as the constants above
  // or a literal.
  std::string_view expected;
};

// Readable case names in test listings.
void PrintTo(const FileCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.name); }

class StoredForm : public ::testing::TestWithParam<FileCase> {};

TEST_P(StoredForm, IsWrittenByteForByte) {
  TempDir dir;
  GetParam().write(dir.path());
  // Names starting with "segments" are compared with segments.json and all others with meta.json,
  // so a new case must be named to match the file it writes.
  auto file = GetParam().name.starts_with("segments") ? "segments.json" : "meta.json";
  EXPECT_EQ(read_text(dir / file), GetParam().expected);
}

// A failed ASSERT_TRUE inside a lambda leaves only that lambda; the test body still goes on to the
// comparison, which then reports a second failure.
INSTANTIATE_TEST_SUITE_P(
    Files, StoredForm,
    ::testing::Values(
        FileCase{"meta_full", [](auto& d) { ASSERT_TRUE(write_recording_meta(d, full_meta())); }, kFullMetaFile},
        FileCase{"meta_minimal",
                 [](auto& d) {
                   // The status is set explicitly below because a fresh record starts as
                   // "recording", which is not what the minimal file holds.
                   RecordingMeta meta{.id = "x", .title = "t", .created_at = "c"};
                   meta.status = RecordingStatus::kTranscribing;
                   ASSERT_TRUE(write_recording_meta(d, meta));
                 },
                 kMinimalMetaFile},
        FileCase{"segments",
                 [](auto& d) {
                   SegmentsFile file{"de", {{2, "Speaker 3"}}, {{2, "Hallo\nWelt", 12.0, 14.25}, {2, "", 0.1, 1e300}}};
                   ASSERT_TRUE(write_segments_file(d, file));
                 },
                 kSegmentsFileText},
        FileCase{"segments_empty", [](auto& d) { ASSERT_TRUE(write_segments_file(d, SegmentsFile{})); },
                 "{\n  \"participants\": [],\n  \"segments\": []\n}"}),
    [](const auto& info) { return info.param.name; });

// Goes through the disk in both directions, so the escapes in the title and error must be undone
// as exactly as they were made.
TEST(RecordingMetaFile, ReadsBackWhatWasWritten) {
  TempDir dir;
  ASSERT_TRUE(write_recording_meta(dir.path(), full_meta()));
  auto meta = read_recording_meta(dir.path());
  ASSERT_TRUE(meta) << meta.error();
  EXPECT_EQ(*meta, full_meta());
}

// A null optional reads as absent, and so does a key that isn't there; participants and
// titleIsDefault are missing here and fall back to an empty list and false. Since unknown keys are
// not kept, writing the record back yields exactly the minimal file.
TEST(RecordingMetaFile, UnknownKeysAndNullsAreDroppedAtTheNextWrite) {
  TempDir dir;
  write_text(dir / "meta.json",
             R"({"extra": {"deep": [1, 2]}, "id": "x", "title": "t", "createdAt": "c", "durationSeconds": 0,)"
             R"( "status": "transcribing", "language": null, "audioFile": null})");
  auto meta = read_recording_meta(dir.path());
  ASSERT_TRUE(meta) << meta.error();
  EXPECT_FALSE(meta->language);
  EXPECT_FALSE(meta->audio_file);
  EXPECT_TRUE(meta->participants.empty());
  EXPECT_FALSE(meta->title_is_default);
  ASSERT_TRUE(write_recording_meta(dir.path(), *meta));
  EXPECT_EQ(read_text(dir / "meta.json"), kMinimalMetaFile);
}

struct ReadCase {
  std::string name;
  std::string text;
  std::string error;
};

// Readable case names in test listings.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.name); }

class MetaReadFailure : public ::testing::TestWithParam<ReadCase> {};

// The whole message is compared, including its "parse meta: " prefix and its position.
TEST_P(MetaReadFailure, NamesTheFaultAndItsPlace) {
  TempDir dir;
  write_text(dir / "meta.json", GetParam().text);
  auto meta = read_recording_meta(dir.path());
  ASSERT_FALSE(meta);
  EXPECT_EQ(meta.error(), GetParam().error);
}

// The start shared by most faulty files. It is 44 characters long, so the "durationSeconds" key
// begins at column 45 and its value at column 64. The position in each expected error follows from
// that, and changing this text shifts them.
constexpr const char* kHead = R"({"id": "x", "title": "t", "createdAt": "c", )";

// With the value starting at column 64, -1 ends at 65 and 1.5 at 66, the columns reported. Empty
// input gives column 0. A null is accepted for an optional field but not for participants, which
// may be left out yet must be a list when present.
INSTANTIATE_TEST_SUITE_P(
    Faults, MetaReadFailure,
    ::testing::Values(
        ReadCase{"empty", "", "parse meta: EOF while parsing a value at line 1 column 0"},
        ReadCase{"negative_duration", std::string(kHead) + R"("durationSeconds": -1, "status": "done"})",
                 "parse meta: invalid value: integer `-1`, expected u64 at line 1 column 65"},
        ReadCase{"fractional_duration", std::string(kHead) + R"("durationSeconds": 1.5, "status": "done"})",
                 "parse meta: invalid type: floating point `1.5`, expected u64 at line 1 column 66"},
        ReadCase{"string_duration", std::string(kHead) + R"("durationSeconds": "5", "status": "done"})",
                 "parse meta: invalid type: string \"5\", expected u64 at line 1 column 66"},
        ReadCase{"unknown_status", std::string(kHead) + R"("durationSeconds": 1, "status": "paused"})",
                 "parse meta: unknown variant `paused`, expected one of `recording`, `transcribing`, `done`, "
                 "`failed` at line 1 column 84"},
        ReadCase{"repeated_id", R"({"id": "x", "id": "y"})", "parse meta: duplicate field `id` at line 1 column 16"},
        ReadCase{"missing_status", std::string(kHead) + R"("durationSeconds": 1})",
                 "parse meta: missing field `status` at line 1 column 65"},
        ReadCase{"null_participants",
                 std::string(kHead) + R"("durationSeconds": 1, "status": "done", "participants": null})",
                 "parse meta: invalid type: null, expected a sequence at line 1 column 104"}),
    [](const auto& info) { return info.param.name; });

// Metadata is required: a missing file is an error carrying the system's text, unlike a missing
// segments file, which reads as absent.
TEST(RecordingMetaFile, AMissingFileIsAReadFailure) {
  TempDir dir;
  auto meta = read_recording_meta(dir.path());
  ASSERT_FALSE(meta);
  EXPECT_EQ(meta.error(), "read meta: No such file or directory (os error 2)");
}

// The write does not create the folder it is given. It fails at the temporary file, and the last
// check makes sure no folder was left behind.
TEST(RecordingMetaFile, WritingIntoAMissingFolderCreatesNothing) {
  TempDir dir;
  auto written = write_recording_meta(dir / "absent", full_meta());
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().starts_with("write tmp: ")) << written.error();
  EXPECT_FALSE(std::filesystem::exists(dir / "absent"));
}

// There are three outcomes: an error, success without a value when the file is missing, and
// success with a value. A file holding {} is the third kind, with its fields at their defaults, so
// callers must check both layers before using the record.
TEST(SegmentsFileRead, MissingIsAbsentAndAnEmptyObjectIsEmpty) {
  TempDir dir;
  auto missing = read_segments_file(dir.path());
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_FALSE(missing->has_value());

  write_text(dir / "segments.json", "{}");
  auto empty = read_segments_file(dir.path());
  ASSERT_TRUE(empty) << empty.error();
  ASSERT_TRUE(empty->has_value());
  EXPECT_EQ(**empty, SegmentsFile{});
}

TEST(SegmentsFileRead, ReadsBackWhatWasWrittenAndNamesParseFaults) {
  TempDir dir;
  SegmentsFile file{"de", {{2, "Speaker 3"}}, {{2, "Hallo", 12.0, 14.25}}};
  ASSERT_TRUE(write_segments_file(dir.path(), file));
  auto read = read_segments_file(dir.path());
  // Both layers are checked here, since the double dereference below needs a successful read and a
  // present file.
  ASSERT_TRUE(read && read->has_value());
  EXPECT_EQ(**read, file);

  // An existing file that cannot be parsed is an error and is not treated as absent.
  write_text(dir / "segments.json", R"({"segments": [{"speaker": 1, "text": "a", "start": 0}]})");
  auto bad = read_segments_file(dir.path());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("parse segments: missing field `end`")) << bad.error();
}

// The audio file's name is set but must not appear in the reply; only the hasAudio flag does. The
// first comparison has no last clip and so no key for it; the second shows its place between the
// status and the flags.
TEST(ReplyRecords, UseCamelCaseKeysInTheirOrder) {
  LocalRecordingSummary summary;
  summary.id = "i";
  summary.title = "t";
  summary.created_at = "c";
  summary.duration_seconds = 5;
  summary.status = RecordingStatus::kFailed;
  summary.has_audio = true;
  summary.audio_file = "not shown.mp3";
  EXPECT_EQ(json::to_compact(summary.to_json()),
            R"({"id":"i","title":"t","createdAt":"c","durationSeconds":5,"status":"failed",)"
            R"("hasAudio":true,"hasNote":false,"hasTranscript":false})");
  summary.last_clip_end_at = "e";
  EXPECT_EQ(json::to_compact(summary.to_json()),
            R"({"id":"i","title":"t","createdAt":"c","durationSeconds":5,"status":"failed","lastClipEndAt":"e",)"
            R"("hasAudio":true,"hasNote":false,"hasTranscript":false})");

  RecordingStatusReport report{RecordingStatus::kDone, true, false, NotesStatus::kPending};
  EXPECT_EQ(json::to_compact(report.to_json()),
            R"({"status":"done","hasTranscript":true,"hasNote":false,"notesStatus":"pending"})");
}

// A summary's text kept by a listing, with the flags put after it, is its JSON form exactly,
// whatever its texts hold (quotes, control characters, non-ASCII and bytes that are no UTF-8).
TEST(ReplyRecords, AHeadAndItsFlagsAreTheWholeJsonForm) {
  // The head is built separately from to_json(), so the two must agree on escaping as well as on
  // key order. Five titles, with and without a last clip, and eight flag sets give 80 comparisons.
  LocalRecordingSummary summary;
  summary.id = "2024-05-01T10-00-00Z";
  summary.created_at = "2024-05-01T10:00:00Z";
  for (const char* title :
       {"plain", "\"quoted\" \\ back\tslash\n", "\u00e9t\u00e9 \U0001F600", "bad \xff\xfe bytes", ""}) {
    for (bool last_clip : {false, true}) {
      summary.title = title;
      summary.last_clip_end_at = last_clip ? std::optional<std::string>("2024-05-01T10:30:00Z") : std::nullopt;
      // The low three bits cover every combination: 5 is binary 101, which sets audio and
      // transcript but not the note.
      for (int flags = 0; flags < 8; ++flags) {
        summary.has_audio = flags & 1;
        summary.has_note = flags & 2;
        summary.has_transcript = flags & 4;
        // The head is taken after the flags are set, yet it must not contain them: the call below
        // adds them and whatever closes the object, or the text would differ from the whole form.
        std::string text = summary.json_head();
        append_summary_flags(text, summary.has_audio, summary.has_note, summary.has_transcript);
        EXPECT_EQ(text, json::to_compact(summary.to_json())) << title << " " << flags;
      }
    }
  }
}

}  // namespace
}  // namespace vorn::storage
