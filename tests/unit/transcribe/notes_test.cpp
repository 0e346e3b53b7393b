// The notes job: where the note goes, the title it may bring, the failures it records,
// the outcomes it drops, and the notes retry.
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/storage/transcript.h"
#include "src/vault/library_commands.h"
#include "src/vault/notes.h"
#include "tests/unit/transcribe/transcribe_fixture.h"

namespace vorn::transcribe {
namespace {

using storage::RecordingMeta;
using storage::RecordingStatus;
using ::testing::HasSubstr;
using testing::TranscriberTest;

// The start second of created_at in add_recording, with dashes for the colons of the time. It also
// serves as the folder name, so the two have to agree.
constexpr const char* kId = "2024-05-01T10-30-00Z";
constexpr const char* kTranscript =
    "---\ntitle: \"x\"\n---\n\n**Speaker 1** [00:00:00]\n  Budget review   . Then more.\n\n";

// Tests set the companion's next run with plan(), call run_notes, then read back the record, the
// vault and the status. The helpers work on the one recording kId.
class Notes : public TranscriberTest {
 protected:
  // A transcribed recording as the finalize leaves it, without running the finalize.
  RecordingMeta add_recording(std::optional<std::string> audio_file = "2024-05-01 Call.mp3",
                              bool title_is_default = true) {
    RecordingMeta meta;
    meta.id = kId;
    meta.title = "Call";
    meta.created_at = "2024-05-01T10:30:00Z";
    meta.duration_seconds = 60;
    meta.status = RecordingStatus::kDone;
    meta.audio_file = audio_file;
    meta.title_is_default = title_is_default;
    // The folder has to stand before the record and the transcript are written into it.
    fs::create_directories(folder_of(kId));
    EXPECT_TRUE(storage::write_recording_meta(folder_of(kId), meta));
    write_text(folder_of(kId) / "transcript.md", kTranscript);
    // Without an audio file no attachment is made, and the job then keeps its note in the
    // recording folder instead of the vault.
    if (audio_file) write_text(attachment(*audio_file), "mp3");
    return meta;
  }
  // The job gets the record as the caller holds it, which may be older than the one on disk;
  // ARenameDuringTheRunSurvivesTheJob relies on that.
  void run_notes(const RecordingMeta& meta) { await(transcriber_->generate_notes(folder_of(kId), models(), meta)); }
  // A status that cannot be read fails the expectation and gives "", so the caller's comparison
  // fails too instead of reading a value that is not there.
  std::string notes_status() {
    auto status = vault::local_recording_status(store_, kId);
    EXPECT_TRUE(status);
    return status ? std::string(storage::to_text(status->notes_status)) : "";
  }
};

TEST_F(Notes, AVaultNoteAndTheProposedTitle) {
  plan({{"notes", {{"stdout", R"({"title":"  Budget review  ","notes":"# Notes"})"}}}});
  // 1714559400 is 2024-05-01T10:30:00Z, and 123457 microseconds more give the .123457 expected in
  // notes_written.
  clock_.set_now(Clock::SystemTime(std::chrono::seconds(1714559400)) + std::chrono::microseconds(123457));
  run_notes(add_recording());
  auto meta = meta_of(kId);
  // The proposal arrives with spaces around it and is stored trimmed. The attachment keeps its
  // date and takes the new title: "2024-05-01 Call.mp3" becomes "2024-05-01 Budget review.mp3".
  EXPECT_EQ(meta.title, "Budget review");
  EXPECT_FALSE(meta.title_is_default);
  EXPECT_EQ(meta.audio_file, "2024-05-01 Budget review.mp3");
  EXPECT_TRUE(fs::exists(attachment("2024-05-01 Budget review.mp3")));
  EXPECT_EQ(meta.notes_written, "2024-05-01T10:30:00.123457+00:00");
  EXPECT_EQ(vault::read_vault_note_body(store_, kId).value(), "# Notes");
  EXPECT_EQ(notes_status(), "ready");

  // The title changes once: a later job's proposal is not taken.
  plan({{"notes", {{"stdout", R"({"title":"Other","notes":"# Again"})"}}}});
  // This record already has title_is_default false, so the run replaces the note's body but leaves
  // the title alone.
  run_notes(meta);
  EXPECT_EQ(meta_of(kId).title, "Budget review");
  EXPECT_EQ(vault::read_vault_note_body(store_, kId).value(), "# Again");
}

TEST_F(Notes, ARecordThatCannotBeWrittenPutsTheRenamedFilesBack) {
  plan({{"notes", {{"stdout", R"({"title":"Budget review","notes":"# Notes"})"}}}});
  auto meta = add_recording();
  // The record's write after the rename fails: a folder stands where it would land.
  fs::path record = folder_of(kId) / "meta.json", aside = folder_of(kId) / "meta.json.aside";
  // The hook acts on the first write aimed at meta.json and lets others pass. Disarming matters: a
  // second pass would try to rename the folder over the record set aside, and fs::rename would
  // throw inside the job.
  before_write_ = [&, armed = true](const fs::path& target) mutable {
    if (!armed || target != record) return;
    armed = false;
    fs::rename(record, aside);
    fs::create_directories(record / "blocker");
  };
  run_notes(meta);
  // The hook refers to this test's locals, so it is taken out before they go, and before the
  // record is put back.
  before_write_ = nullptr;
  // The folder holds "blocker", so it takes remove_all, and it must be gone first because a file
  // cannot be renamed over a folder.
  fs::remove_all(record);
  fs::rename(aside, record);

  // The record as it was names the attachment, which is where it was.
  auto after = meta_of(kId);
  EXPECT_EQ(after.title, "Call");
  ASSERT_EQ(after.audio_file, "2024-05-01 Call.mp3");
  EXPECT_EQ(read_text(attachment("2024-05-01 Call.mp3")), "mp3");
  EXPECT_FALSE(fs::exists(attachment("2024-05-01 Budget review.mp3")));
  // Only the re-titling is undone: the note is still written, under the attachment's old name.
  EXPECT_EQ(vault::read_vault_note_body(store_, kId).value(), "# Notes");
  EXPECT_FALSE(fs::exists(vault() / "2024-05-01 Budget review.md"));
}

TEST_F(Notes, TheNotesTimeIsRightForAClockFarFrom1970) {
  // Years the system clock's own type cannot hold: 2300 lies past its end in 2262.
  for (std::string now : {"2300-05-01T10:30:00.500Z", "1960-05-01T10:30:00Z"}) {
    plan({{"notes", {{"stdout", R"({"title":"Call","notes":"# Notes"})"}}}});
    clock_.set_wide_now(*parse_rfc3339_wide(now));
    // The record is written anew for each year, so the second pass cannot find the first one's
    // notes_written.
    run_notes(add_recording());
    // Only the closing Z is exchanged: "2300-05-01T10:30:00.500Z" is expected as
    // "2300-05-01T10:30:00.500+00:00", and 1960, given without a fraction, stays without one.
    EXPECT_EQ(meta_of(kId).notes_written, now.substr(0, now.size() - 1) + "+00:00");
  }
}

// The same title is no change: the flag stays true and the attachment is not renamed, although the
// output did carry a title.
TEST_F(Notes, AProposalEqualToTheTitleKeepsItDefault) {
  plan({{"notes", {{"stdout", R"({"title":"Call","notes":"n"})"}}}});
  run_notes(add_recording());
  auto meta = meta_of(kId);
  EXPECT_TRUE(meta.title_is_default);
  EXPECT_EQ(meta.audio_file, "2024-05-01 Call.mp3");
}

// "2024-05-01 Call.mp3" gives the note "2024-05-01 Call.md", but "Call.MP3" keeps its ending and
// gives "Call.MP3.md". The output has no title here, which is allowed.
TEST_F(Notes, TheNoteBaseNameDropsOnlyALowerCaseMp3) {
  plan({{"notes", {{"stdout", R"({"notes":"n"})"}}}});
  run_notes(add_recording("Call.MP3"));
  EXPECT_TRUE(fs::exists(vault() / "Call.MP3.md"));
}

// A note that carries the attachment's name but names another recording (the user renamed
// that one's note) is the other recording's: the job leaves it as it is and fails its own.
TEST_F(Notes, ANoteOfTheAttachmentsNameThatIsAnotherRecordingsStays) {
  plan({{"notes", {{"stdout", R"({"title":"Budget review","notes":"# Notes"})"}}}});
  auto meta = add_recording();
  // The vorn_id in the front matter says whose note it is, and it differs from kId.
  const std::string theirs = "---\nvorn_id: 2024-04-30T09-00-00Z\n---\nTheir own words.\n";
  write_text(vault() / "2024-05-01 Call.md", theirs);
  run_notes(meta);
  EXPECT_EQ(read_text(vault() / "2024-05-01 Call.md"), theirs);
  auto after = meta_of(kId);
  EXPECT_EQ(after.notes_error,
            "2024-05-01 Call.md is the note of the recording 2024-04-30T09-00-00Z; no note was written");
  // The proposed title is not taken either when the note cannot be written, so the attachment
  // keeps its name.
  EXPECT_EQ(after.audio_file, "2024-05-01 Call.mp3");
  EXPECT_EQ(notes_status(), "failed");
}

// The local note is trimmed, and the proposed title is ignored: the record must stay the same byte
// for byte, so no notes_written is stored either.
TEST_F(Notes, WithoutVaultAudioTheNoteStaysBesideTheRecord) {
  plan({{"notes", {{"stdout", R"({"title":"New title","notes":"  local note \n"})"}}}});
  auto before = add_recording(std::nullopt);
  std::string record = read_text(folder_of(kId) / "meta.json");
  run_notes(before);
  EXPECT_EQ(read_text(folder_of(kId) / kLocalNoteFile), "local note");
  EXPECT_EQ(read_text(folder_of(kId) / "meta.json"), record);
  // The status is ready although the record gained nothing from the run.
  EXPECT_EQ(notes_status(), "ready");
}

// One way for a run to fail: fault is what the companion is told to do, stored is the exact text
// expected in notes_error.
struct FailedRun {
  std::string name;
  nlohmann::json fault;
  std::string stored;
  friend void PrintTo(const FailedRun& c, std::ostream* os) { *os << c.name; }
};

class NotesFailure : public Notes, public ::testing::WithParamInterface<FailedRun> {};

// The fault holds for one run only. The retry gets no new plan, and the companion's unplanned run
// succeeds.
TEST_P(NotesFailure, IsStoredAndTheRetryRecovers) {
  plan({{"notes", GetParam().fault}});
  run_notes(add_recording());
  EXPECT_EQ(meta_of(kId).notes_error, GetParam().stored);
  EXPECT_EQ(notes_status(), "failed");

  ASSERT_TRUE(await(transcriber_->retry_local_notes(kId)));
  // The retry returns while its job may still be running, so the job has to be waited for before
  // the record is read.
  ASSERT_TRUE(transcriber_->wait_for_notes_jobs());
  EXPECT_FALSE(meta_of(kId).notes_error);
  EXPECT_EQ(notes_status(), "ready");
}

// A non-zero exit is reported with its trimmed stderr, " no llm " becoming "no llm". Blank output
// and a blank notes field inside valid JSON both count as empty output.
INSTANTIATE_TEST_SUITE_P(
    Runs, NotesFailure,
    ::testing::Values(
        FailedRun{"ExitCode", {{"exitCode", 4}, {"stderr", " no llm "}}, "morva-stt notes failed: no llm"},
        FailedRun{"EmptyOutput", {{"stdout", "  \n"}}, "notes generation produced empty output"},
        FailedRun{"EmptyNotesField", {{"stdout", R"({"notes":"   "})"}}, "notes generation produced empty output"}),
    [](const auto& info) { return info.param.name; });

// Text that opens with a brace but does not parse as JSON is kept whole as the note and is no
// failure.
TEST_F(Notes, PlainTextOutputIsTheNote) {
  plan({{"notes", {{"stdout", "{not json} but text"}}}});
  run_notes(add_recording());
  EXPECT_EQ(vault::read_vault_note_body(store_, kId).value(), "{not json} but text");
}

TEST_F(Notes, ARunPastTheTimeLimitFailsAndTheRetryRecovers) {
  SidecarOptions options;
  options.program = testing::companion_path();
  options.notes_time_limit = std::chrono::seconds(5);
  // A second transcriber on the same store and clock, because the limit comes with the options.
  // The gate file is never written, so the planned run can end only by the time limit.
  Transcriber limited(store_, *runtime_, clock_, options);
  fs::path gate = root() / "gate";
  plan({{"notes", {{"waitFor", gate.string()}}}});
  auto meta = add_recording();

  // The job blocks its thread until it ends, so it runs on another one while this thread moves the
  // clock.
  auto job = std::async(std::launch::async, [&] { await(limited.generate_notes(folder_of(kId), models(), meta)); });
  ASSERT_TRUE(testing::wait_for_file(gate.string() + ".waiting"));
  // The timer must be asleep on the test clock before the clock moves; advanced too early, the
  // five seconds would pass unseen and the job would go on waiting.
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  clock_.advance(std::chrono::seconds(5));
  job.get();
  EXPECT_EQ(meta_of(kId).notes_error, "morva-stt notes timed out after 5s");

  ASSERT_TRUE(await(limited.retry_local_notes(kId)));
  ASSERT_TRUE(limited.wait_for_notes_jobs());
  EXPECT_EQ(notes_status(), "ready");
}

TEST_F(Notes, AnOutcomeIsDroppedWhenTheTranscriptChangedDuringTheRun) {
  fs::path gate = root() / "gate";
  plan({{"notes", {{"waitFor", gate.string()}, {"exitCode", 1}, {"stderr", "late"}}}});
  auto meta = add_recording();
  auto job = std::async(std::launch::async, [&] { run_notes(meta); });
  // The ".waiting" file shows that the run has begun, so the transcript changes during the run and
  // not before it.
  ASSERT_TRUE(testing::wait_for_file(gate.string() + ".waiting"));
  write_text(folder_of(kId) / "transcript.md", std::string(kTranscript) + "more\n");
  write_text(gate, "open");
  job.get();
  auto after = meta_of(kId);
  // The run failed with "late", but about an older transcript: no error is stored and the status
  // stays pending.
  EXPECT_FALSE(after.notes_error);
  EXPECT_EQ(notes_status(), "pending");
}

// No transcript before and none after compare as equal, so this failure is stored and not dropped
// like the one above.
TEST_F(Notes, AMissingTranscriptAtBothEndsCountsAsUnchanged) {
  plan({{"notes", {{"exitCode", 1}, {"stderr", "no transcript"}}}});
  auto meta = add_recording();
  fs::remove(folder_of(kId) / "transcript.md");
  run_notes(meta);
  EXPECT_EQ(meta_of(kId).notes_error, "morva-stt notes failed: no transcript");
}

TEST_F(Notes, ARenameDuringTheRunSurvivesTheJob) {
  fs::path gate = root() / "gate";
  plan({{"notes", {{"waitFor", gate.string()}, {"stdout", R"({"title":"Proposed","notes":"n"})"}}}});
  auto meta = add_recording();
  auto job = std::async(std::launch::async, [&] { run_notes(meta); });
  ASSERT_TRUE(testing::wait_for_file(gate.string() + ".waiting"));
  // The job was started with the record from before this rename. Its outcome has to go into the
  // record now on disk, or "Chosen" would be lost to "Proposed".
  ASSERT_TRUE(vault::rename_local_recording(store_, kId, "Chosen"));
  write_text(gate, "open");
  job.get();
  auto after = meta_of(kId);
  EXPECT_EQ(after.title, "Chosen");
  EXPECT_FALSE(after.title_is_default);
  EXPECT_EQ(after.audio_file, "2024-05-01 Chosen.mp3");
  EXPECT_TRUE(after.notes_written);
  EXPECT_TRUE(fs::exists(vault() / "2024-05-01 Chosen.md"));
}

// The first run leaves an error in the record. A refused retry must not clear it, hence the
// comparison of the record's bytes.
TEST_F(Notes, RetryWithoutATranscriptFailsAndChangesNothing) {
  plan({{"notes", {{"exitCode", 1}, {"stderr", "x"}}}});
  run_notes(add_recording());
  fs::remove(folder_of(kId) / "transcript.md");
  std::string record = read_text(folder_of(kId) / "meta.json");
  auto retried = await(transcriber_->retry_local_notes(kId));
  ASSERT_FALSE(retried);
  EXPECT_EQ(retried.error(), "no transcript available to generate notes");
  EXPECT_EQ(read_text(folder_of(kId) / "meta.json"), record);
}

TEST_F(Notes, RetryRemovesTheNotesBeforeTheJobRuns) {
  plan({{"notes", {{"stdout", R"({"notes":"first"})"}}}});
  run_notes(add_recording(std::nullopt));
  ASSERT_EQ(notes_status(), "ready");
  fs::path gate = root() / "gate";
  plan({{"notes", {{"waitFor", gate.string()}, {"stdout", R"({"notes":"second"})"}}}});
  ASSERT_TRUE(await(transcriber_->retry_local_notes(kId)));
  // The gate is still closed, so the second run cannot have finished: pending means that the first
  // note was removed by the retry itself.
  EXPECT_EQ(notes_status(), "pending");
  ASSERT_TRUE(testing::wait_for_file(gate.string() + ".waiting"));
  write_text(gate, "open");
  ASSERT_TRUE(transcriber_->wait_for_notes_jobs());
  EXPECT_EQ(read_text(folder_of(kId) / kLocalNoteFile), "second");
}

// An id is part of a path, and "../x" would lead out of the recordings folder; the error repeats
// the id as it was given.
TEST_F(Notes, RetryRefusesAnInvalidId) {
  auto retried = await(transcriber_->retry_local_notes("../x"));
  ASSERT_FALSE(retried);
  EXPECT_EQ(retried.error(), "invalid recording id: ../x");
}

// nanos is the fraction added to 2024-05-01T10:30:00Z, text the whole expected result.
struct TimeCase {
  int64_t nanos;
  std::string text;
  friend void PrintTo(const TimeCase& c, std::ostream* os) { *os << c.text; }
};

class NotesWrittenTime : public ::testing::TestWithParam<TimeCase> {};

// The fraction has 0, 3, 6 or 9 digits, the fewest groups that lose nothing: 100'000 ns gives
// .000100, and 123'456'700 ns needs all nine, .123456700.
TEST_P(NotesWrittenTime, ShowsTheFractionInGroupsOfThree) {
  auto t = Clock::SystemTime(std::chrono::seconds(1714559400)) +
           std::chrono::duration_cast<Clock::SystemTime::duration>(std::chrono::nanoseconds(GetParam().nanos));
  EXPECT_EQ(rfc3339_utc_offset(t), GetParam().text);
}

// Each text must survive parsing and formatting unchanged. The 1677 and 2262 times lie one
// nanosecond outside what a signed 64-bit count of nanoseconds since 1970 can hold. The 1969 one
// is half a second before 1970, where rounding towards zero would give the wrong second.
TEST(NotesWrittenWideTime, HoldsEveryYearOfTheText) {
  for (std::string text :
       {"0000-01-01T00:00:00+00:00", "1677-09-21T00:12:43.145224191+00:00", "2262-04-11T23:47:16.854775808+00:00",
        "9999-12-31T23:59:59.999999999+00:00", "1969-12-31T23:59:59.500+00:00"})
    EXPECT_EQ(rfc3339_utc_offset(*parse_rfc3339_wide(text)), text);
}

INSTANTIATE_TEST_SUITE_P(Times, NotesWrittenTime,
                         ::testing::Values(TimeCase{0, "2024-05-01T10:30:00+00:00"},
                                           TimeCase{123'000'000, "2024-05-01T10:30:00.123+00:00"},
                                           TimeCase{123'456'700, "2024-05-01T10:30:00.123456700+00:00"},
                                           TimeCase{100'000, "2024-05-01T10:30:00.000100+00:00"},
                                           TimeCase{1, "2024-05-01T10:30:00.000000001+00:00"}));

}  // namespace
}  // namespace vorn::transcribe
