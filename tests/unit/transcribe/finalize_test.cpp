// The finalize: a new recording, the append with its fallbacks and offsets, and what each
// failure leaves on disk, with the stand-in companion.
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/model_manager/model_lock.h"
#include "src/storage/draft.h"
#include "src/storage/intent.h"
#include "src/storage/transcript.h"
#include "src/transcribe/recovery.h"
#include "src/vault/library_commands.h"
#include "src/vault/notes.h"
#include "tests/unit/transcribe/consistency.h"
#include "tests/unit/transcribe/transcribe_fixture.h"

namespace vorn::transcribe {
namespace {

using storage::RecordingStatus;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::TranscriberTest;

// The id is the start with the colons turned into dashes, so each pair of constants has to name
// the same second.
constexpr const char* kFirstStart = "2024-05-01T10:30:00Z";
constexpr const char* kFirstId = "2024-05-01T10-30-00Z";
// 30 s after a 120 s recording that started at kFirstStart.
constexpr const char* kClipStart = "2024-05-01T10:32:30Z";
// The clip gets this id only when it becomes a recording of its own. An appended clip answers with
// kFirstId and leaves no folder under this one, which is how the tests tell the two outcomes
// apart.
constexpr const char* kClipId = "2024-05-01T10-32-30Z";

// Adds a ready target recording and a way to make one write fail to the shared fixture. The
// failure goes through the fixture's before_write_ hook, which is handed the path about to be
// written.
class Finalize : public TranscriberTest {
 protected:
  // A finished 120 s recording of about 4 s of audio, its notes written.
  std::vector<uint8_t> add_first() {
    // The audio plays about 4 s while the record says 120 s. Appended transcripts are expected to
    // start at 120, the recorded length, which here is the longer of the two.
    auto audio = testing::mp3_of_seconds(4, 0x11);
    // The last two arguments are the id to append to and the force-new flag. Forcing a new
    // recording keeps this setup from ever joining something already in the store.
    auto done = finalize_with_notes(audio, "First", kFirstStart, 120, std::nullopt, true);
    // EXPECT rather than ASSERT, because an ASSERT returns without a value and so cannot compile
    // in a function that returns one.
    EXPECT_TRUE(done) << done.error();
    return audio;
  }
  // Gives an empty string when the record names no audio, so callers use it on recordings known to
  // have some.
  std::string audio_file_of(const std::string& id) { return meta_of(id).audio_file.value_or(""); }
  // Sabotages the next write of `target` (by name) so that its rename fails.
  void fail_next_write_of(const std::string& file_name) {
    // The match is on the bare file name, whatever the folder. The lambda is not mutable, so the
    // flag sits behind a shared pointer, where it can still be cleared and where copies of the
    // hook see the same value. Once cleared, later writes of that name are left alone.
    before_write_ = [file_name, armed = std::make_shared<bool>(true)](const fs::path& target) {
      if (!*armed || target.filename() != file_name) return;
      *armed = false;
      // A file cannot be renamed over a directory, and the inner "blocker" keeps that directory
      // from being empty. The old file is moved aside first so that undo_sabotage can bring it
      // back.
      fs::path aside = target.string() + ".aside";
      if (fs::exists(target)) fs::rename(target, aside);
      fs::create_directories(target / "blocker");
    };
  }
  // Resolves the name among the attachments, so it undoes only sabotage done there. The blocking
  // directory has to go before the file set aside can take its name back; if there was no earlier
  // file, the name is simply free again.
  void undo_sabotage(const std::string& file_name) {
    before_write_ = nullptr;
    fs::path target = attachment(file_name);
    fs::remove_all(target);
    if (fs::exists(target.string() + ".aside")) fs::rename(target.string() + ".aside", target);
  }
};

// Follows one recording through both stages: the transcription, which the reply reports, and the
// notes job, whose results are read from the disk afterwards.
TEST_F(Finalize, ANewRecordingIsTranscribedAndGetsNotesAndATitle) {
  auto audio = testing::mp3_of_seconds(4);
  auto reply = finalize_with_notes(audio, "Meeting", kFirstStart, 4);
  ASSERT_TRUE(reply) << reply.error();
  // The reply still carries the title that was sent, although the record read below already has
  // the one from the notes job.
  EXPECT_EQ(reply->to_json().dump(),
            R"({"backend":"local","id":"2024-05-01T10-30-00Z","title":"Meeting","status":"done"})");

  auto meta = meta_of(kFirstId);
  EXPECT_EQ(meta.status, RecordingStatus::kDone);
  EXPECT_EQ(meta.language, "en");
  EXPECT_EQ(meta.model_version, model_manager::speech_models_key());
  EXPECT_EQ(meta.participants.size(), 2u);
  // The notes job replaced the default title with the companion's and renamed the files.
  EXPECT_EQ(meta.title, "Welcome to the quarterly budget review");
  EXPECT_FALSE(meta.title_is_default);
  EXPECT_EQ(meta.audio_file, "2024-05-01 Welcome to the quarterly budget review.mp3");
  EXPECT_TRUE(meta.notes_written);
  EXPECT_FALSE(meta.notes_error);
  EXPECT_EQ(bytes_of(attachment(*meta.audio_file)), audio);

  EXPECT_EQ(segments_of(kFirstId).segments.size(), 4u);
  EXPECT_THAT(read_text(folder_of(kFirstId) / "transcript.md"), HasSubstr("Welcome to the quarterly budget review."));
  auto note = vault::read_vault_note_body(store_, kFirstId);
  // Two checks in one: the read succeeded, and it found a note. The double dereference below needs
  // both.
  ASSERT_TRUE(note && *note);
  EXPECT_THAT(**note, HasSubstr("## Key points"));
  auto status = vault::local_recording_status(store_, kFirstId);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->to_json().dump(), R"({"status":"done","hasTranscript":true,"hasNote":true,"notesStatus":"ready"})");
}

// No target id is passed, so the recording is found by time alone: the first ends at 10:32:00 and
// the clip starts 30 s later.
TEST_F(Finalize, AClipWithinTheWindowIsAppended) {
  auto first_audio = add_first();
  auto first = meta_of(kFirstId);
  // The fill byte differs from the 0x11 of the first recording, so the comparison of the joined
  // bytes also proves their order.
  auto clip = testing::mp3_of_seconds(2, 0x22);

  auto reply = finalize_with_notes(clip, "Clip", kClipStart, 60);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->id, kFirstId);
  EXPECT_EQ(reply->title, first.title);
  EXPECT_FALSE(fs::exists(folder_of(kClipId)));

  auto meta = meta_of(kFirstId);
  EXPECT_EQ(meta.duration_seconds, 180u);
  // The end is the clip's own start plus its length, 10:32:30 + 60 s. Counting 180 s from the
  // first start would give 10:33:00 and lose the pause between the two.
  EXPECT_EQ(meta.last_clip_end_at, "2024-05-01T10:33:30+00:00");
  EXPECT_EQ(meta.status, RecordingStatus::kDone);
  ASSERT_EQ(meta.participants.size(), 4u);
  // The clip's speakers are numbered on from the target's 0 and 1, so its first one becomes 2,
  // while the display name starts again at "Speaker 1".
  EXPECT_EQ(meta.participants[2], (storage::Participant{2, "Speaker 1"}));

  auto segments = segments_of(kFirstId);
  ASSERT_EQ(segments.segments.size(), 8u);
  // Index 4 is the clip's first segment, moved from the start of the clip to the 120 s where the
  // target ended.
  EXPECT_DOUBLE_EQ(segments.segments[4].start, 120.0);
  EXPECT_EQ(segments.segments[4].speaker, 2u);
  EXPECT_EQ(segments.segments[5].speaker, 3u);

  // Joining is plain concatenation of the bytes, with nothing re-encoded or inserted between the
  // two.
  std::vector<uint8_t> joined = first_audio;
  joined.insert(joined.end(), clip.begin(), clip.end());
  EXPECT_EQ(bytes_of(attachment(*meta.audio_file)), joined);
  // The clip is parked under this name in the target's folder during an append, and must be gone
  // once it has joined.
  EXPECT_FALSE(fs::exists(folder_of(kFirstId) / kAppendClipFile));
  auto notes = vault::index_vault_notes(store_);
  ASSERT_TRUE(notes);
  // One note for the pair: the append must not leave a second note for the clip.
  EXPECT_EQ((*notes)->size(), 1u);
}

// Quick clips, each recorded as the whole seconds of its clock (2.9 s as 2): the record and the
// transcript follow the audio, not the sum of those seconds, which falls behind a second a clip.
TEST_F(Finalize, QuickClipsKeepTheLengthAndTranscriptTimesOfTheirAudio) {
  ASSERT_TRUE(finalize_with_notes(testing::mp3_of_seconds(2.9, 0x11), "First", kFirstStart, 2, std::nullopt, true));
  // Starts 4 s apart leave room for 2.9 s of audio each, and are close enough for each clip to
  // join the first recording.
  const char* starts[] = {"2024-05-01T10:30:04Z", "2024-05-01T10:30:08Z", "2024-05-01T10:30:12Z"};
  double audio = 2.9;
  for (const char* start : starts) {
    const std::vector<uint8_t> clip = testing::mp3_of_seconds(2.9, 0x22);
    // Measured before the finalize, since the append makes this file longer. The name is read from
    // the record each time because a notes job may rename the file.
    const double before = storage::frames_playing_seconds(bytes_of(attachment(*meta_of(kFirstId).audio_file)));
    auto reply = finalize_with_notes(clip, "Clip", start, 2);
    ASSERT_TRUE(reply) << reply.error();
    ASSERT_EQ(reply->id, kFirstId);
    const auto segments = segments_of(kFirstId).segments;
    ASSERT_GE(segments.size(), 4u);
    // The last four segments belong to the newest clip, so this is its first one. The expected
    // starts are about 2.9, 5.8 and 8.7 s, where adding up the recorded seconds would give 2, 4
    // and 6.
    EXPECT_NEAR(segments[segments.size() - 4].start, before, 1e-6)
        << "the clip's transcript begins where its audio does";
    audio += 2.9;
  }
  // Four pieces of 2.9 s make 11.6 s. The record holds whole seconds, hence the tolerance of one:
  // 11 and 12 both pass, 8 does not.
  EXPECT_NEAR(double(meta_of(kFirstId).duration_seconds), audio, 1.0) << "not 2 + 3 × 2 = 8 s";
}

// Uses the start and length that are appended in the window test above, so the flag is all that
// keeps this clip apart.
TEST_F(Finalize, ForceNewNeverAppends) {
  add_first();
  auto reply = finalize(testing::mp3_of_seconds(1), "Own", kClipStart, 60, std::nullopt, true);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->id, kClipId);
  EXPECT_EQ(meta_of(kFirstId).duration_seconds, 120u);
}

// Each parameter is passed as the id to append to. The clip would also fit the first recording by
// time, so these cases show that a refused id does not fall back to the search by time.
class RefusedTarget : public Finalize, public ::testing::WithParamInterface<std::string> {};

TEST_P(RefusedTarget, AnAppendToIdThatFailsTheIdRuleMakesANewRecording) {
  add_first();
  auto reply = finalize(testing::mp3_of_seconds(1), "Own", kClipStart, 60, GetParam(), false);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->id, kClipId);
  EXPECT_EQ(reply->title, "Own");
}

// Path separators, a colon and a double dot, the last also in the middle of a name.
INSTANTIATE_TEST_SUITE_P(Ids, RefusedTarget, ::testing::Values("", "a/b", "a\\b", "a:b", "..", "x..y"));

// One way to make a finished recording unfit as a target. The name labels the test, and PrintTo
// lets GoogleTest show it in place of the raw bytes of the struct.
struct UnfitTarget {
  std::string name;
  std::function<void(const fs::path& folder)> spoil;
  friend void PrintTo(const UnfitTarget& c, std::ostream* os) { *os << c.name; }
};

class FallbackToNew : public Finalize, public ::testing::WithParamInterface<UnfitTarget> {};

TEST_P(FallbackToNew, ATargetThatCannotTakeAClipLeavesTheClipARecordingOfItsOwn) {
  add_first();
  // Spoiled only after add_first has finished, so that the recording is complete except for the
  // one thing the case changes.
  GetParam().spoil(folder_of(kFirstId));
  auto reply = finalize(testing::mp3_of_seconds(1), "Own clip", kClipStart, 60, std::string(kFirstId), false);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->id, kClipId);
  EXPECT_EQ(reply->title, "Own clip");
  EXPECT_EQ(meta_of(kClipId).status, RecordingStatus::kDone);
}

// Expects a folder with a readable meta.json, as the result of the read is used directly. It
// returns void, which is what allows the ASSERT inside.
void set_status(const fs::path& folder, RecordingStatus status) {
  auto meta = storage::read_recording_meta(folder);
  meta->status = status;
  ASSERT_TRUE(storage::write_recording_meta(folder, *meta));
}

// Each case changes one thing: the record, the transcript, a finished status, or the name of the
// audio to join. The final lambda puts the case's name in the test name instead of an index, so
// names must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Targets, FallbackToNew,
    ::testing::Values(UnfitTarget{"NoMeta", [](const fs::path& f) { fs::remove(f / "meta.json"); }},
                      UnfitTarget{"NoSegments", [](const fs::path& f) { fs::remove(f / "segments.json"); }},
                      UnfitTarget{"Transcribing",
                                  [](const fs::path& f) { set_status(f, RecordingStatus::kTranscribing); }},
                      UnfitTarget{"Failed", [](const fs::path& f) { set_status(f, RecordingStatus::kFailed); }},
                      UnfitTarget{"NoAudioFile",
                                  [](const fs::path& f) {
                                    // Only the record forgets the audio; the attachment itself
                                    // stays in the vault.
                                    auto meta = storage::read_recording_meta(f);
                                    meta->audio_file.reset();
                                    ASSERT_TRUE(storage::write_recording_meta(f, *meta));
                                  }}),
    [](const auto& info) { return info.param.name; });

TEST_F(Finalize, AFailedTranscriptionIsStoredAndTheRetryRecovers) {
  // A plan covers one run of the companion: the retry below succeeds without a new one. The
  // newline at the end of stderr does not reach the error text.
  plan({{"transcribe", {{"exitCode", 3}, {"stderr", "model missing\n"}}}});
  auto audio = testing::mp3_of_seconds(2);
  auto reply = finalize(audio, "Standup", kFirstStart, 2);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "morva-stt failed: model missing");
  auto meta = meta_of(kFirstId);
  EXPECT_EQ(meta.status, RecordingStatus::kFailed);
  EXPECT_EQ(meta.error, "morva-stt failed: model missing");
  EXPECT_TRUE(meta.title_is_default);
  // The audio is stored even though the transcription failed, and the retry works from it, as it
  // is given nothing but the id.
  EXPECT_EQ(bytes_of(attachment(*meta.audio_file)), audio);

  auto retried = await(transcriber_->retry_local_transcription(kFirstId));
  ASSERT_TRUE(retried) << retried.error();
  EXPECT_EQ(retried->title, "Standup");
  EXPECT_EQ(meta_of(kFirstId).status, RecordingStatus::kDone);
  EXPECT_FALSE(meta_of(kFirstId).error);
}

// A failed transcription whose failure cannot be written down leaves its record saying
// "transcribing": the job keeps its intent record, so the next start, which reads only the
// recordings that have one, marks it failed and the library offers the retry.
TEST_F(Finalize, AFailureThatCannotBeWrittenDownIsMarkedAtTheNextStart) {
  plan({{"transcribe", {{"exitCode", 3}, {"stderr", "model missing\n"}}}});
  const fs::path meta_file = folder_of(kFirstId) / "meta.json";
  // Compares the full path, since each recording has its own meta.json. Looking at what is on disk
  // picks the right write: those before the record says "transcribing" pass, and the one that
  // would replace that state fails.
  before_write_ = [meta_file](const fs::path& target) {
    if (target != meta_file) return;
    auto stored = storage::read_recording_meta(target.parent_path());
    if (!stored || stored->status != RecordingStatus::kTranscribing) return;
    fs::rename(target, target.string() + ".aside");
    fs::create_directories(target / "blocker");
  };
  ASSERT_FALSE(finalize(testing::mp3_of_seconds(2), "Standup", kFirstStart, 2));
  before_write_ = nullptr;
  // Puts the last good record back, as the disk would hold it after a real failed write. The hook
  // is cleared first, and the directory must go before the rename.
  fs::remove_all(meta_file);
  fs::rename(meta_file.string() + ".aside", meta_file);
  // Guards the setup: without a record stuck in this state the recovery below would prove nothing.
  ASSERT_EQ(meta_of(kFirstId).status, RecordingStatus::kTranscribing);

  EXPECT_THAT(recover_interrupted_jobs(store_), Contains(HasSubstr("interrupted transcription marked failed")));
  EXPECT_EQ(meta_of(kFirstId).status, RecordingStatus::kFailed);
  EXPECT_EQ(meta_of(kFirstId).error, std::string(kTranscriptionInterrupted));
  EXPECT_THAT(recover_interrupted_jobs(store_), IsEmpty()) << "settled once, the intent record is gone";
  ASSERT_TRUE(await(transcriber_->retry_local_transcription(kFirstId)));
  EXPECT_EQ(meta_of(kFirstId).status, RecordingStatus::kDone);
}

// No job runs at a start: a record beside a finalize's intent record that still says
// "recording" or "transcribing" was cut off, and is marked failed for the library's retry; a
// finished one keeps what it says.
TEST_F(Finalize, ARecordCutOffInEitherStepIsMarkedFailedAtTheNextStart) {
  struct Case {
    RecordingStatus before;
    RecordingStatus after;
    std::optional<std::string> error;  // after
    const char* id;
  };
  const std::string interrupted(kTranscriptionInterrupted);
  const Case cases[] = {
      {RecordingStatus::kRecording, RecordingStatus::kFailed, interrupted, "2024-05-01T08-00-00Z"},
      {RecordingStatus::kTranscribing, RecordingStatus::kFailed, interrupted, "2024-05-01T08-01-00Z"},
      {RecordingStatus::kDone, RecordingStatus::kDone, std::nullopt, "2024-05-01T08-02-00Z"},
      {RecordingStatus::kFailed, RecordingStatus::kFailed, "failed before", "2024-05-01T08-03-00Z"},
  };
  for (const Case& c : cases) {
    // Fully qualified because the fixture's own meta_of, which reads a stored record by id, hides
    // this one, which builds a new record.
    storage::RecordingMeta meta = vorn::testing::meta_of(c.id, "2024-05-01T08:00:00Z", c.before);
    // The failed case starts with a message of its own, so the check below would notice if
    // recovery replaced it with the interrupted one.
    if (c.before == RecordingStatus::kFailed) meta.error = c.error;
    vorn::testing::add_recording(hidden(), meta);
    // The result is dropped at once, yet the intent record has to stay on disk, as it is what
    // brings the recording to the recovery's attention.
    ASSERT_TRUE(storage::Intent::begin(folder_of(c.id), storage::Job::kFinalize));
  }
  recover_interrupted_jobs(store_);
  for (const Case& c : cases) {
    SCOPED_TRACE(storage::to_text(c.before));
    const storage::RecordingMeta meta = meta_of(c.id);
    EXPECT_EQ(meta.status, c.after);
    EXPECT_EQ(meta.error, c.error);
  }
}

TEST_F(Finalize, MalformedTranscriptionOutputFailsTheRecording) {
  // Valid JSON without one required field, and an exit that is not a failure, so the error has to
  // come from the parsing.
  plan({{"transcribe", {{"stdout", R"({"language":"en","segments":[]})"}}}});
  auto reply = finalize(testing::mp3_of_seconds(2), "Standup", kFirstStart, 2);
  ASSERT_FALSE(reply);
  // Column 31 is the closing brace, where the parser learns that the field is not there. The text
  // also quotes the output, so changing the planned JSON changes both parts.
  EXPECT_EQ(
      reply.error(),
      R"(parse transcript json: missing field `durationSeconds` at line 1 column 31 (stdout: {"language":"en","segments":[]}))");
  EXPECT_EQ(meta_of(kFirstId).status, RecordingStatus::kFailed);
  EXPECT_TRUE(await(transcriber_->retry_local_transcription(kFirstId)));
}

TEST_F(Finalize, AFailedAttachmentWriteKeepsTheAudioInTheRecordingFolder) {
  add_first();
  std::string name = audio_file_of(kFirstId);
  auto audio = testing::mp3_of_seconds(3, 0x33);
  // Finalizing the same start again rewrites the same attachment, and that write fails.
  fail_next_write_of(name);
  auto reply = finalize(audio, "Again", kFirstStart, 3, std::nullopt, true);
  ASSERT_FALSE(reply);
  EXPECT_THAT(reply.error(), HasSubstr("rename: "));
  auto meta = meta_of(kFirstId);
  EXPECT_EQ(meta.status, RecordingStatus::kFailed);
  EXPECT_EQ(meta.error, reply.error());
  // The record must not name an attachment that was not written; the audio waits beside the record
  // instead.
  EXPECT_FALSE(meta.audio_file);
  EXPECT_EQ(bytes_of(folder_of(kFirstId) / kLocalAudioFile), audio);

  // Brings back the first recording's attachment and frees its name, so that the retry can write
  // to the vault.
  undo_sabotage(name);
  auto retried = await(transcriber_->retry_local_transcription(kFirstId));
  ASSERT_TRUE(retried) << retried.error();
  auto after = meta_of(kFirstId);
  ASSERT_TRUE(after.audio_file);
  // Compared with the 0x33 audio, so finding the restored 0x11 file here would fail the test: the
  // retry has to move the kept audio into the vault.
  EXPECT_EQ(bytes_of(attachment(*after.audio_file)), audio);
}

// Everything of the target that a failed append must leave as it was.
std::map<std::string, std::string> files_of(const fs::path& folder) {
  // Maps names to contents for one level of the folder, so comparing two results shows added,
  // removed and changed files alike.
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(folder)) files[entry.path().filename()] = read_text(entry.path());
  return files;
}

TEST_F(Finalize, AClipWhoseTranscriptionFailsBecomesAFailedRecording) {
  add_first();
  auto before = files_of(folder_of(kFirstId));
  std::string target_audio = read_text(attachment(audio_file_of(kFirstId)));
  plan({{"transcribe", {{"exitCode", 2}, {"stderr", "bad clip"}}}});
  auto clip = testing::mp3_of_seconds(1, 0x44);

  auto reply = finalize(clip, "Clip", kClipStart, 60);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "morva-stt failed: bad clip");
  // The clip is transcribed before the target is touched, so a failure there leaves the target's
  // folder byte for byte the same.
  EXPECT_EQ(files_of(folder_of(kFirstId)), before);
  EXPECT_EQ(read_text(attachment(audio_file_of(kFirstId))), target_audio);

  auto kept = meta_of(kClipId);
  EXPECT_EQ(kept.status, RecordingStatus::kFailed);
  EXPECT_EQ(kept.error, "morva-stt failed: bad clip");
  // Unlike the failed new recording above, a clip kept after a failed append has its title marked
  // as not a default.
  EXPECT_FALSE(kept.title_is_default);
  ASSERT_TRUE(kept.audio_file);
  EXPECT_EQ(bytes_of(attachment(*kept.audio_file)), clip);
}

TEST_F(Finalize, AClipKeptTwiceKeepsOneAttachment) {
  // The page sends the same clip again after its append failed: the second keeping rewrites
  // the first, as a second finalize of one second does, and leaves no audio unnamed.
  add_first();
  for (uint8_t fill : {0x44, 0x45}) {
    // Planned anew in each round, as a plan covers one run. The fill bytes differ so that the end
    // of the test can tell which keeping won.
    plan({{"transcribe", {{"exitCode", 2}, {"stderr", "bad clip"}}}});
    ASSERT_FALSE(finalize(testing::mp3_of_seconds(1, fill), "Clip", kClipStart, 60, std::string(kFirstId)));
  }
  // A notes job still at work could be changing the vault while it is checked.
  ASSERT_TRUE(transcriber_->wait_for_notes_jobs());
  EXPECT_THAT(testing::vault_problems(vault()), ::testing::IsEmpty());
  auto kept = meta_of(kClipId);
  ASSERT_TRUE(kept.audio_file);
  EXPECT_TRUE(bytes_of(attachment(*kept.audio_file)) == testing::mp3_of_seconds(1, 0x45));
}

TEST_F(Finalize, AFailedClipWhoseVaultWriteFailsKeepsItsAudioBesideItsRecord) {
  add_first();
  plan({{"transcribe", {{"exitCode", 2}, {"stderr", "bad clip"}}}});
  // The date and title the kept clip's attachment will have. No such file exists yet, so the hook
  // only puts the blocking directory in its place.
  fail_next_write_of("2024-05-01 Clip.mp3");
  auto clip = testing::mp3_of_seconds(1, 0x55);
  ASSERT_FALSE(finalize(clip, "Clip", kClipStart, 60));
  auto kept = meta_of(kClipId);
  EXPECT_EQ(kept.status, RecordingStatus::kFailed);
  EXPECT_FALSE(kept.audio_file);
  EXPECT_EQ(bytes_of(folder_of(kClipId) / kLocalAudioFile), clip);
}

TEST_F(Finalize, AClipThatCannotJoinTheTargetsAudioIsKept) {
  add_first();
  std::string name = audio_file_of(kFirstId);
  // An append writes the target's attachment anew, so the transcription succeeds here and the join
  // is what fails. The hook fires once and for this name alone, which lets the clip's own
  // attachment be written afterwards.
  fail_next_write_of(name);
  auto clip = testing::mp3_of_seconds(1, 0x66);
  auto reply = finalize(clip, "Clip", kClipStart, 60);
  ASSERT_FALSE(reply);
  EXPECT_THAT(reply.error(), HasSubstr("rename: "));
  // Not only in append-clip.mp3, which the next append would replace.
  EXPECT_FALSE(fs::exists(folder_of(kFirstId) / kAppendClipFile));
  auto kept = meta_of(kClipId);
  EXPECT_EQ(kept.status, RecordingStatus::kFailed);
  ASSERT_TRUE(kept.audio_file);
  EXPECT_EQ(bytes_of(attachment(*kept.audio_file)), clip);
  // The target keeps its record as it was: the join changes it together with its audio.
  EXPECT_EQ(meta_of(kFirstId).status, RecordingStatus::kDone);
  undo_sabotage(name);
}

// Both clips name the same target, and the lengths and offsets come out right only if the second
// append builds on the finished first.
TEST_F(Finalize, AppendsToOneTargetWaitForEachOther) {
  add_first();
  fs::path gate = root() / "gate";
  plan({{"transcribe", {{"waitFor", gate.string()}}}});
  auto first_clip = std::async(std::launch::async, [&] {
    return finalize(testing::mp3_of_seconds(1), "A", "2024-05-01T10:32:10Z", 60, std::string(kFirstId));
  });
  ASSERT_TRUE(testing::wait_for_file(gate.string() + ".waiting"));
  auto second_clip = std::async(std::launch::async, [&] {
    return finalize(testing::mp3_of_seconds(1), "B", "2024-05-01T10:33:20Z", 30, std::string(kFirstId));
  });
  write_text(gate, "open");
  ASSERT_TRUE(first_clip.get());
  ASSERT_TRUE(second_clip.get());

  auto meta = meta_of(kFirstId);
  // 120 + 60 + 30 s. If both appends had started from the same record, one of the clips would be
  // missing from the sum.
  EXPECT_EQ(meta.duration_seconds, 210u);
  auto segments = segments_of(kFirstId);
  ASSERT_EQ(segments.segments.size(), 12u);
  EXPECT_DOUBLE_EQ(segments.segments[4].start, 120.0);
  // The second clip begins after the first recording and the first clip, 120 + 60 s, and its
  // speakers follow the four already there.
  EXPECT_DOUBLE_EQ(segments.segments[8].start, 180.0);
  EXPECT_EQ(segments.segments[8].speaker, 4u);
}

TEST_F(Finalize, ARenameWhileAClipIsTranscribedSurvivesTheAppend) {
  add_first();
  fs::path gate = root() / "gate";
  plan({{"transcribe", {{"waitFor", gate.string()}}}});
  auto clip =
      std::async(std::launch::async, [&] { return finalize(testing::mp3_of_seconds(1), "Clip", kClipStart, 60); });
  ASSERT_TRUE(testing::wait_for_file(gate.string() + ".waiting"));
  // Runs while the append is between its start and its join. The append must therefore work from
  // the record as it is at the join: an earlier copy would bring back the old title and the old
  // audio name.
  ASSERT_TRUE(vault::rename_local_recording(store_, kFirstId, "Renamed by hand"));
  write_text(gate, "open");
  ASSERT_TRUE(clip.get());

  auto meta = meta_of(kFirstId);
  EXPECT_EQ(meta.title, "Renamed by hand");
  EXPECT_EQ(meta.audio_file, "2024-05-01 Renamed by hand.mp3");
  EXPECT_EQ(meta.duration_seconds, 180u);
  EXPECT_TRUE(fs::exists(attachment("2024-05-01 Renamed by hand.mp3")));
}

// Lengths near the 64-bit limit: a sum that cannot be stored is refused before anything is
// written; a clip longer than any signed count of seconds has no end time (rather than one
// a second before its start), and a recording of the largest length takes no further clip.
TEST_F(Finalize, AnAppendWhoseLengthWouldOverflowIsRefusedBeforeAnythingIsWritten) {
  add_first();
  auto before = files_of(folder_of(kFirstId));
  std::string target_audio = read_text(attachment(audio_file_of(kFirstId)));
  // With 64-bit wraparound, 120 + 18446744073709551615 would come out as 119, a plausible length
  // that would hide the error.
  auto reply = finalize(testing::mp3_of_seconds(1, 0x77), "Clip", kClipStart, UINT64_MAX);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(),
            "cannot append the clip: the recording's 120 s and the clip's 18446744073709551615 s add up to more than "
            "18446744073709551615 s");
  EXPECT_EQ(files_of(folder_of(kFirstId)), before);
  EXPECT_EQ(read_text(attachment(audio_file_of(kFirstId))), target_audio);
  // A refused length is not kept as a failed recording either, in contrast to a clip whose
  // transcription fails.
  EXPECT_FALSE(fs::exists(folder_of(kClipId)));
}

TEST_F(Finalize, AClipBeyondTheSignedRangeHasNoEndTime) {
  // Under a second of audio: a recording of 0 s, which a clip of any length can join.
  ASSERT_TRUE(finalize_with_notes(testing::mp3_of_seconds(0.5), "First", kFirstStart, 0, std::nullopt, true));
  // 0 plus the largest value still fits, so this append is allowed, whereas the 120 s recording
  // above refuses the same clip.
  auto reply = finalize_with_notes(testing::mp3_of_seconds(1), "Clip", "2024-05-01T10:30:30Z", UINT64_MAX);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->id, kFirstId);
  auto meta = meta_of(kFirstId);
  EXPECT_EQ(meta.duration_seconds, UINT64_MAX);
  EXPECT_EQ(meta.last_clip_end_at, std::nullopt);

  // That length leaves the recording no end: the next clip is a recording of its own.
  auto next = finalize(testing::mp3_of_seconds(1), "Next", "2024-05-01T10:31:00Z", 5);
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(next->id, "2024-05-01T10-31-00Z");
  EXPECT_EQ(meta_of(kFirstId).duration_seconds, UINT64_MAX);
}

}  // namespace
}  // namespace vorn::transcribe
