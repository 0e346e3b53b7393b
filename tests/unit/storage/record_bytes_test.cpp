// The bytes each stored record is written as, and what each reads back: files written by
// earlier versions of the program are read by later ones and the other way round, so a
// record's key order, its absent fields and its number forms never change.
#include <gtest/gtest.h>

#include "src/storage/draft.h"
#include "src/storage/intent.h"
#include "src/storage/pending_uploads.h"
#include "src/storage/records.h"
#include "tests/unit/storage/temp_dir.h"

namespace vorn::storage {
namespace {

// Works for any record type with a to_json(). The comparisons below are on the pretty form, so
// they pin its two-space indent, its line breaks and the absence of a final newline along with the
// keys and values.
template <typename T>
std::string stored(const T& record) {
  return json::to_pretty(record.to_json());
}

// Every optional field is set, so none can drop out of the output unnoticed. The two numbers are
// the largest their types hold: 18446744073709551615 is 2^64 - 1 for the duration and 4294967295
// is 2^32 - 1 for a participant's id. A writer that passed them through a double or a signed type
// would change their digits.
RecordingMeta meta_with_every_field() {
  return RecordingMeta{
      .id = "2024-05-01T10-30-00Z",
      .title = "T",
      .created_at = "2024-05-01T10:30:00Z",
      .duration_seconds = 18446744073709551615u,
      .status = RecordingStatus::kFailed,
      .language = "de",
      .participants = {{.id = 4294967295u, .label = "A"}},
      .model_version = "m",
      .error = "e",
      .notes_error = "n",
      .last_clip_end_at = "l",
      .audio_file = "a.mp3",
      .notes_written = "w",
      .title_is_default = true,
  };
}

// Compares the whole text, so moving a key fails here even though a JSON reader would accept
// either order. A new field has to be added both to the helper above and to this literal.
TEST(RecordBytes, MetaWithEveryFieldKeepsItsKeyOrder) {
  EXPECT_EQ(stored(meta_with_every_field()), R"({
  "id": "2024-05-01T10-30-00Z",
  "title": "T",
  "createdAt": "2024-05-01T10:30:00Z",
  "durationSeconds": 18446744073709551615,
  "status": "failed",
  "language": "de",
  "participants": [
    {
      "id": 4294967295,
      "label": "A"
    }
  ],
  "modelVersion": "m",
  "error": "e",
  "notesError": "n",
  "lastClipEndAt": "l",
  "audioFile": "a.mp3",
  "notesWritten": "w",
  "titleIsDefault": true
})");
  // Reading back checks the other direction: the largest numbers must survive parsing too, not
  // just printing.
  EXPECT_EQ(parse_recording_meta(stored(meta_with_every_field())).value(), meta_with_every_field());
}

// Two kinds of empty are told apart. Optional fields that are unset, such as language and error,
// lose their key altogether, while plain fields are written with their defaults: 0, "recording",
// an empty list and false. An empty title is still a title and keeps its key.
TEST(RecordBytes, MetaLeavesOutAbsentFieldsAndKeepsDefaultedOnes) {
  RecordingMeta meta{.id = "i", .title = "", .created_at = "c"};
  EXPECT_EQ(stored(meta), R"({
  "id": "i",
  "title": "",
  "createdAt": "c",
  "durationSeconds": 0,
  "status": "recording",
  "participants": [],
  "titleIsDefault": false
})");
  EXPECT_EQ(parse_recording_meta(stored(meta)).value(), meta);
}

// Times are written as floating point even when whole, so a start of 0 becomes 0.0. A huge value
// takes exponent form, 1e300, and negative zero keeps its sign. As doubles -0.0 and 0.0 compare
// equal, so it is the text comparison, not the read-back, that pins the sign.
TEST(RecordBytes, SegmentsFile) {
  SegmentsFile full{.language = "en",
                    .participants = {{.id = 1, .label = "Ana"}},
                    .segments = {{.speaker = 1, .text = "hi", .start = 0, .end = 1.25},
                                 {.speaker = 0, .text = "", .start = 1e300, .end = -0.0}}};
  EXPECT_EQ(stored(full), R"({
  "language": "en",
  "participants": [
    {
      "id": 1,
      "label": "Ana"
    }
  ],
  "segments": [
    {
      "speaker": 1,
      "text": "hi",
      "start": 0.0,
      "end": 1.25
    },
    {
      "speaker": 0,
      "text": "",
      "start": 1e300,
      "end": -0.0
    }
  ]
})");
  EXPECT_EQ(json::decode<SegmentsFile>(stored(full)).value(), full);
  // With nothing set, the language key goes but both lists stay as empty arrays.
  EXPECT_EQ(stored(SegmentsFile{}), R"({
  "participants": [],
  "segments": []
})");
}

// forceNew has three states: true, false and absent. The full record sets it to false and the key
// is written; the bare record leaves it unset and the key is missing. A writer that skipped false
// values would merge the last two.
TEST(RecordBytes, DraftRecord) {
  DraftRecord full{.started_at = "s",
                   .recording_started_at = "r",
                   .title = "t",
                   .backend = "morva",
                   .duration_seconds = 7,
                   .meeting_id = 18446744073709551615u,
                   .append_to = "a",
                   .force_new = false,
                   .saved_in = "in"};
  EXPECT_EQ(stored(full), R"({
  "startedAt": "s",
  "recordingStartedAt": "r",
  "title": "t",
  "backend": "morva",
  "durationSeconds": 7,
  "meetingId": 18446744073709551615,
  "appendTo": "a",
  "forceNew": false,
  "savedIn": "in"
})");
  EXPECT_EQ(json::decode<DraftRecord>(stored(full)).value(), full);
  // Only the four texts are set. The duration still appears as 0 because it is a plain field,
  // while meetingId, appendTo, forceNew and savedIn are left out.
  DraftRecord bare{.started_at = "s", .recording_started_at = "r", .title = "t", .backend = "local"};
  EXPECT_EQ(stored(bare), R"({
  "startedAt": "s",
  "recordingStartedAt": "r",
  "title": "t",
  "backend": "local",
  "durationSeconds": 0
})");
  EXPECT_EQ(json::decode<DraftRecord>(stored(bare)).value(), bare);
}

// A meeting id of 0 is a value, not an absence: the full record writes "meetingId": 0 and the bare
// one has no such key. Testing the number instead of the optional's presence would lose it.
TEST(RecordBytes, PendingUploadMeta) {
  PendingUploadMeta full{.created_at = "c", .start_at = "s", .end_at = "e", .duration_seconds = 3, .meeting_id = 0};
  EXPECT_EQ(stored(full), R"({
  "createdAt": "c",
  "startAt": "s",
  "endAt": "e",
  "durationSeconds": 3,
  "meetingId": 0
})");
  EXPECT_EQ(json::decode<PendingUploadMeta>(stored(full)).value(), full);
  PendingUploadMeta bare{.created_at = "c", .end_at = "e"};
  EXPECT_EQ(stored(bare), R"({
  "createdAt": "c",
  "endAt": "e",
  "durationSeconds": 0
})");
  EXPECT_EQ(json::decode<PendingUploadMeta>(stored(bare)).value(), bare);
}

// The file's four numbers are written directly into the step, not as a nested object, and
// modified_ns goes under the key "modified". That number is signed, so -4 must survive. Zeros are
// still written, as the remove step shows; its empty target is the one thing dropped.
TEST(RecordBytes, IntentRecordLeavesOutTheTargetOfARemove) {
  IntentRecord full{
      .job = Job::kAppend,
      .clip = ClipInfo{.title = "c", .created_at = "at", .duration_seconds = 2},
      .steps = {{.op = IntentStep::Op::kReplace,
                 .from = ".tmp.1",
                 .to = "meta.json",
                 .file = {.device = 1, .inode = 2, .size = 3, .modified_ns = -4}},
                {.op = IntentStep::Op::kRemove, .from = "old.mp3", .to = "", .file = {}},
                {.op = IntentStep::Op::kMove, .from = "a", .to = "b", .file = {.modified_ns = 9}}},
  };
  const std::string bytes = stored(full);
  EXPECT_EQ(bytes, R"({
  "job": "append",
  "clip": {
    "title": "c",
    "createdAt": "at",
    "durationSeconds": 2
  },
  "steps": [
    {
      "op": "replace",
      "from": ".tmp.1",
      "to": "meta.json",
      "device": 1,
      "inode": 2,
      "size": 3,
      "modified": -4
    },
    {
      "op": "remove",
      "from": "old.mp3",
      "device": 0,
      "inode": 0,
      "size": 0,
      "modified": 0
    },
    {
      "op": "move",
      "from": "a",
      "to": "b",
      "device": 0,
      "inode": 0,
      "size": 0,
      "modified": 9
    }
  ]
})");
  // Intent::read takes a path, so the round trip goes through a real file. Writing the record out
  // again and comparing it with the same bytes shows that the remove step, read without a "to", is
  // written without one again.
  testing::TempDir dir;
  testing::write_text(dir / ".intent.0000000000000001.json", bytes);
  auto read = Intent::read(dir / ".intent.0000000000000001.json");
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(stored(read->record()), bytes);
  // An intent without a clip has no "clip" key at all, while an empty list of steps is kept.
  EXPECT_EQ(stored(IntentRecord{.job = Job::kRename}), R"({
  "job": "rename",
  "steps": []
})");
}

// The reader's texts name the record and the field: pages and logs quote them.
struct Unreadable {
  // Becomes part of the test's name, so it must be unique in the table and hold only letters,
  // digits and underscores.
  const char* name;
  // A plain function pointer lets one table mix record types: each row picks an instance of
  // read_error or intent_error.
  std::string (*read)(std::string_view bytes);
  const char* bytes;
  const char* error;
};

// Returns the error text, or "read" when decoding succeeds. Input that is wrongly accepted
// therefore shows up as a text mismatch instead of an access to an error that isn't there.
template <typename T>
std::string read_error(std::string_view bytes) {
  auto read = json::decode<T>(bytes);
  return read ? "read" : read.error();
}

// The counterpart of read_error for intents, which are read from a file. Its errors carry the
// prefix "parse intent: ", which json::decode alone does not add.
std::string intent_error(std::string_view bytes) {
  testing::TempDir dir;
  testing::write_text(dir / ".intent.0000000000000001.json", bytes);
  auto read = Intent::read(dir / ".intent.0000000000000001.json");
  return read ? "read" : read.error();
}

class RecordErrors : public ::testing::TestWithParam<Unreadable> {};

TEST_P(RecordErrors, KeepTheirTexts) { EXPECT_EQ(GetParam().read(GetParam().bytes), GetParam().error); }

// Columns count from 1 and point at the last character consumed. In {"title": "a", "title": "b"}
// the second key ends at column 22, so a repeat is reported before its value is read. A missing
// field is reported at the brace that closes its object, and a wrong value at its own end. An
// array is taken as the fields in order, which is why a short one is told it needs 14 elements.
INSTANTIATE_TEST_SUITE_P(
    Records, RecordErrors,
    ::testing::Values(
        Unreadable{"MetaNotAnObject", read_error<RecordingMeta>, "5",
                   "invalid type: integer `5`, expected struct RecordingMeta at line 1 column 1"},
        Unreadable{"MetaShortArray", read_error<RecordingMeta>, R"(["i", "t"])",
                   "invalid length 2, expected struct RecordingMeta with 14 elements at line 1 column 10"},
        Unreadable{"ParticipantWrongId", read_error<SegmentsFile>, R"({"participants": [{"id": -1, "label": "a"}]})",
                   "invalid value: integer `-1`, expected u32 at line 1 column 27"},
        Unreadable{"ParticipantNotARecord", read_error<SegmentsFile>, R"({"participants": [true]})",
                   "invalid type: boolean `true`, expected struct Participant at line 1 column 22"},
        Unreadable{"SegmentMissingEnd", read_error<SegmentsFile>,
                   R"({"segments": [{"speaker": 1, "text": "a", "start": 0}]})",
                   "missing field `end` at line 1 column 53"},
        Unreadable{"DraftMissingBackend", read_error<DraftRecord>,
                   R"({"startedAt": "s", "recordingStartedAt": "r", "title": "t", "durationSeconds": 1})",
                   "missing field `backend` at line 1 column 81"},
        Unreadable{"DraftWrongForceNew", read_error<DraftRecord>, R"({"forceNew": "yes"})",
                   "invalid type: string \"yes\", expected a boolean at line 1 column 18"},
        Unreadable{"DraftRepeatedTitle", read_error<DraftRecord>, R"({"title": "a", "title": "b"})",
                   "duplicate field `title` at line 1 column 22"},
        Unreadable{"PendingNegativeMeeting", read_error<PendingUploadMeta>,
                   R"({"createdAt": "c", "endAt": "e", "durationSeconds": 1, "meetingId": -1})",
                   "invalid value: integer `-1`, expected u64 at line 1 column 70"},
        Unreadable{"IntentUnknownJob", intent_error, R"({"job": "later"})",
                   "parse intent: unknown variant `later`, expected one of `finalize`, `append`, `notes`, `rename` at "
                   "line 1 column 15"},
        Unreadable{"IntentStepMissingModified", intent_error,
                   R"({"job": "notes", "steps": [{"op": "remove", "from": "a", "device": 1, "inode": 2, "size": 3}]})",
                   "parse intent: missing field `modified` at line 1 column 92"},
        Unreadable{
            "IntentStepNegativeSize", intent_error,
            R"({"job": "notes", "steps": [{"op": "move", "from": "a", "to": "b", "device": 1, "inode": 2, "size": -3}]})",
            "parse intent: invalid value: integer `-3`, expected u64 at line 1 column 101"},
        Unreadable{"IntentClipWrongDuration", intent_error, R"({"job": "append", "clip": {"durationSeconds": 1.5}})",
                   "parse intent: invalid type: floating point `1.5`, expected u64 at line 1 column 49"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorn::storage
