// The transcription retry's checks and rebuild, and the id forecast for a start.
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/unit/transcribe/transcribe_fixture.h"

namespace vorn::transcribe {
namespace {

using storage::RecordingMeta;
using storage::RecordingStatus;
using testing::TranscriberTest;

class Retry : public TranscriberTest {
 protected:
  // Writes only the metadata record, with no audio file and no attachment name. The folder id and
  // the record's id are separate arguments so that a test can make them disagree.
  RecordingMeta stored(const std::string& folder_id, const std::string& id, const std::string& created_at,
                       RecordingStatus status = RecordingStatus::kDone, uint64_t duration = 60) {
    RecordingMeta meta;
    meta.id = id;
    meta.title = "Stored";
    meta.created_at = created_at;
    meta.duration_seconds = duration;
    meta.status = status;
    fs::create_directories(folder_of(folder_id));
    EXPECT_TRUE(storage::write_recording_meta(folder_of(folder_id), meta));
    return meta;
  }
  // Waits for the notes job too, because that job writes to the same record after the retry has
  // returned. Without the wait, a test that reads the metadata next could see it before the notes
  // outcome is in.
  Result<LocalTranscriptionResult> retry(const std::string& id) {
    auto result = await(transcriber_->retry_local_transcription(id));
    EXPECT_TRUE(transcriber_->wait_for_notes_jobs());
    return result;
  }
  // Takes the transcriber as an argument so that a test can ask one built over another store than
  // the fixture's.
  Result<std::string> id_for_start(Transcriber& transcriber, std::string created_at, std::optional<bool> force_new) {
    return await(transcriber.local_recording_id_for_start(std::move(created_at), force_new));
  }
};

class RefusedRetry : public Retry, public ::testing::WithParamInterface<std::string> {};

// No folder is stored for these ids, so a check that came after the first read would give a read
// error instead of this text.
TEST_P(RefusedRetry, TheIdRuleRefusesBeforeAnythingIsRead) {
  auto result = retry(GetParam());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "invalid recording id: " + GetParam());
}

// Covers the empty id, both kinds of slash, the colon and a double dot. The last is refused even
// inside a name, where it would not climb a directory.
INSTANTIATE_TEST_SUITE_P(Ids, RefusedRetry, ::testing::Values("", "a/b", "a\\b", "a:b", "a..b"));

// Three ids have to be equal: the one asked for, the one in the record, and the one derived from
// the start time by turning its colons into dashes. Each half of the test breaks one of them.
TEST_F(Retry, FolderRecordAndStartTimeMustAgree) {
  stored("2024-05-01T10-30-00Z", "2024-05-01T11-00-00Z", "2024-05-01T10:30:00Z");
  auto other_id = retry("2024-05-01T10-30-00Z");
  ASSERT_FALSE(other_id);
  EXPECT_EQ(other_id.error(),
            "recording metadata/id mismatch: requested=2024-05-01T10-30-00Z, meta.id=2024-05-01T11-00-00Z, "
            "derived=2024-05-01T10-30-00Z");

  // Folder and record agree here, but 12:00:00Z derives to 12-00-00Z while 10-30-00Z was asked
  // for, so the start time alone is enough to refuse.
  stored("2024-05-02T10-30-00Z", "2024-05-02T10-30-00Z", "2024-05-02T12:00:00Z");
  auto other_start = retry("2024-05-02T10-30-00Z");
  ASSERT_FALSE(other_start);
  EXPECT_EQ(other_start.error(),
            "recording metadata/id mismatch: requested=2024-05-02T10-30-00Z, meta.id=2024-05-02T10-30-00Z, "
            "derived=2024-05-02T12-00-00Z");
}

// The derived id drops the fraction: 10:30:00.123Z gives 10-30-00Z, which still equals the
// folder's name.
TEST_F(Retry, AFractionOfASecondStillAgrees) {
  stored("2024-05-01T10-30-00Z", "2024-05-01T10-30-00Z", "2024-05-01T10:30:00.123Z");
  write_text(folder_of("2024-05-01T10-30-00Z") / kLocalAudioFile, "");
  auto audio = testing::mp3_of_seconds(1);
  write_text(folder_of("2024-05-01T10-30-00Z") / kLocalAudioFile, std::string(audio.begin(), audio.end()));
  EXPECT_TRUE(retry("2024-05-01T10-30-00Z"));
}

// stored() leaves audio_file unset, so the name found afterwards was set by the retry. The
// attachment has to equal the local audio byte for byte, and the local file has to stay where it
// was.
TEST_F(Retry, ARecordWithoutAttachmentGetsOneAndKeepsItsLocalAudio) {
  auto meta = stored("2024-05-01T10-30-00Z", "2024-05-01T10-30-00Z", "2024-05-01T10:30:00Z");
  auto audio = testing::mp3_of_seconds(1);
  write_text(folder_of(meta.id) / kLocalAudioFile, std::string(audio.begin(), audio.end()));
  auto result = retry(meta.id);
  ASSERT_TRUE(result) << result.error();
  auto after = meta_of(meta.id);
  ASSERT_TRUE(after.audio_file);
  EXPECT_EQ(bytes_of(attachment(*after.audio_file)), audio);
  EXPECT_TRUE(fs::exists(folder_of(meta.id) / kLocalAudioFile));
}

TEST_F(Retry, MissingLocalAudioIsAReadFailure) {
  // The three ids agree, so the retry gets past its checks and fails only when it opens the audio.
  stored("2024-05-01T10-30-00Z", "2024-05-01T10-30-00Z", "2024-05-01T10:30:00Z");
  auto result = retry("2024-05-01T10-30-00Z");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "read recording audio: No such file or directory (os error 2)");
}

// The duration stays at the stored 60 although the audio lasts about one second, so it is carried
// over and not measured. The title is carried over as well, but its default flag returns to true
// and the end of the last clip is dropped.
TEST_F(Retry, TheRebuiltRecordStartsFresh) {
  auto meta = stored("2024-05-01T10-30-00Z", "2024-05-01T10-30-00Z", "2024-05-01T10:30:00Z");
  meta.title_is_default = false;
  meta.last_clip_end_at = "2024-05-01T10:31:00+00:00";
  meta.notes_error = "old";
  ASSERT_TRUE(storage::write_recording_meta(folder_of(meta.id), meta));
  auto audio = testing::mp3_of_seconds(1);
  write_text(folder_of(meta.id) / kLocalAudioFile, std::string(audio.begin(), audio.end()));
  // A failing notes run supplies no title, so the title and flag checked below are those of the
  // rebuild. It also shows that the retry itself succeeds when only the notes fail, with the
  // failure kept in notes_error.
  plan({{"notes", {{"exitCode", 1}, {"stderr", "later"}}}});
  ASSERT_TRUE(retry(meta.id));
  auto after = meta_of(meta.id);
  EXPECT_FALSE(after.last_clip_end_at);
  EXPECT_EQ(after.duration_seconds, 60u);
  EXPECT_EQ(after.title, "Stored");
  EXPECT_TRUE(after.title_is_default);
  EXPECT_EQ(after.notes_error, "morva-stt notes failed: later");
}

TEST_F(Retry, ARetryUnderWayIsAJobTheQuitWaitsFor) {
  auto meta = stored("2024-05-01T10-30-00Z", "2024-05-01T10-30-00Z", "2024-05-01T10:30:00Z");
  auto audio = testing::mp3_of_seconds(1);
  write_text(folder_of(meta.id) / kLocalAudioFile, std::string(audio.begin(), audio.end()));
  fs::path gate = root() / "gate";
  plan({{"transcribe", {{"waitFor", gate.string()}}}});
  // retry() blocks until the companion ends, and the companion is held at the gate. It needs its
  // own thread so that this one can look at the jobs and then open the gate.
  auto retried = std::async(std::launch::async, [&] { return retry(meta.id); });
  ASSERT_TRUE(testing::wait_for_file(gate.string() + ".waiting"));
  // The companion is rewriting the recording: a quit now must not find the jobs idle.
  EXPECT_FALSE(transcriber_->wait_for_notes_jobs(std::chrono::milliseconds(0)));
  // The gate must open before get(), which would otherwise wait for a retry that cannot finish.
  write_text(gate, "open");
  auto result = retried.get();
  ASSERT_TRUE(result) << result.error();
}

// The empty environment gives the store no home directory to start from. A forced start needs only
// its own time to form the id, while an unforced one has to look for a recording to append to and
// so meets the store's error.
TEST_F(Retry, TheIdOfAForcedStartIsItsOwnEvenWithoutAVault) {
  vault::RecordingStore nowhere{storage::Environment::fixed({})};
  Transcriber transcriber(nowhere, *runtime_, clock_);
  EXPECT_EQ(id_for_start(transcriber, "2024-05-01T10:30:00Z", true).value(), "2024-05-01T10-30-00Z");
  auto unforced = id_for_start(transcriber, "2024-05-01T10:30:00Z", std::nullopt);
  ASSERT_FALSE(unforced);
  EXPECT_EQ(unforced.error(), "neither HOME nor USERPROFILE is set");
}

struct StartCase {
  std::string name;
  std::string start;
  RecordingStatus status;
  std::string expected;
  // GoogleTest finds this by argument-dependent lookup and prints the case's name in failures
  // instead of the struct's raw bytes.
  friend void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }
};

class IdForStart : public Retry, public ::testing::WithParamInterface<StartCase> {};

TEST_P(IdForStart, FollowsTheAppendRule) {
  // A 60 s recording that ended at 10:31:00.
  stored("2024-05-01T10-30-00Z", "2024-05-01T10-30-00Z", "2024-05-01T10:30:00Z", GetParam().status);
  EXPECT_EQ(id_for_start(*transcriber_, GetParam().start, false).value(), GetParam().expected);
}

// Within starts 100 s after the end at 10:31:00 and gets the stored recording's id. TooLate starts
// 301 s after it and gets an id from its own start. StillTranscribing has the same 100 s gap as
// Within, so the status alone keeps it from being appended to.
INSTANTIATE_TEST_SUITE_P(
    Cases, IdForStart,
    ::testing::Values(StartCase{"Within", "2024-05-01T10:32:40Z", RecordingStatus::kDone, "2024-05-01T10-30-00Z"},
                      StartCase{"TooLate", "2024-05-01T10:36:01Z", RecordingStatus::kDone, "2024-05-01T10-36-01Z"},
                      StartCase{"StillTranscribing", "2024-05-01T10:32:40Z", RecordingStatus::kTranscribing,
                                "2024-05-01T10-32-40Z"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vorn::transcribe
