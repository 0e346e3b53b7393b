// What a start makes of the drafts a killed process left: a failed recording of its own with
// the local back end, a pending upload with the cloud one, each cut to its last whole frame;
// a draft that cannot be read stays where it is.
#include "src/transcribe/draft_recovery.h"

#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "src/storage/draft.h"
#include "src/storage/names.h"
#include "src/storage/pending_uploads.h"
#include "tests/unit/transcribe/transcribe_fixture.h"

namespace vorn::transcribe {
namespace {

using storage::RecordingStatus;
using testing::TranscriberTest;

class DraftRecovery : public TranscriberTest {
 protected:
  DraftRecovery() { EXPECT_TRUE(store_.ensure_vault()); }

  storage::DraftRecord record(std::string backend) {
    storage::DraftRecord r;
    r.started_at = "2024-05-01T10:30:00.250Z";
    r.recording_started_at = r.started_at;
    r.title = "Meeting of May 1";
    r.backend = std::move(backend);
    r.duration_seconds = 20;
    r.meeting_id = 7;
    return r;
  }
  // A draft as a killed process leaves it: its pieces written by a book of its own, the last
  // frame cut short by `cut` bytes.
  std::vector<uint8_t> leave_draft(const storage::DraftRecord& r, std::size_t frames, std::size_t cut) {
    std::vector<uint8_t> audio = testing::silent_mp3(frames, 0x11);
    storage::DraftBook killed;
    std::vector<uint8_t> written(audio.begin(), audio.end() - cut);
    EXPECT_TRUE(killed.append(root(), r, 0, written));
    audio.resize(audio.size() - 417);  // what is whole
    return audio;
  }
  // A draft whose last piece was written whole: all of its audio is whole.
  std::vector<uint8_t> leave_whole_draft(const storage::DraftRecord& r, std::size_t frames) {
    std::vector<uint8_t> audio = testing::silent_mp3(frames, 0x11);
    storage::DraftBook killed;
    EXPECT_TRUE(killed.append(root(), r, 0, audio));
    return audio;
  }
  fs::path drafts() const { return root() / "drafts"; }
};

TEST_F(DraftRecovery, LocalDraftBecomesAFailedRecordingWholeToItsLastFrame) {
  auto whole = leave_draft(record("local"), 50, 100);
  auto lines = recover_recording_drafts(store_);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("kept as a failed recording"), std::string::npos) << lines[0];

  auto meta = meta_of("2024-05-01T10-30-00Z");
  EXPECT_EQ(meta.status, RecordingStatus::kFailed);
  EXPECT_EQ(meta.error, std::string(kRecordingInterrupted));
  EXPECT_EQ(meta.title, "Meeting of May 1");
  EXPECT_EQ(meta.duration_seconds, 20u);
  ASSERT_TRUE(meta.audio_file);
  EXPECT_EQ(bytes_of(attachment(*meta.audio_file)), whole);
  EXPECT_TRUE(fs::is_empty(drafts()));
  // Nothing was transcribed: the library offers the retry.
  EXPECT_FALSE(fs::exists(folder_of("2024-05-01T10-30-00Z") / "segments.json"));
}

TEST_F(DraftRecovery, CloudDraftBecomesAPendingUpload) {
  auto whole = leave_draft(record("morva"), 30, 1);
  recover_recording_drafts(store_);
  auto pending = storage::list_pending_uploads(store_.env());
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 1u);
  const storage::PendingUploadMeta& meta = (*pending)[0];
  EXPECT_EQ(meta.created_at, "2024-05-01T10:30:00.250Z");
  EXPECT_EQ(meta.start_at, "2024-05-01T10:30:00.250Z");
  EXPECT_EQ(meta.end_at, "2024-05-01T10:30:20.250Z");
  EXPECT_EQ(meta.duration_seconds, 20u);
  EXPECT_EQ(meta.meeting_id, 7u);
  std::vector<std::string> keys{meta.created_at};
  EXPECT_EQ(*storage::combine_pending_audio(store_.env(), keys), whole);
  EXPECT_TRUE(fs::is_empty(drafts()));
  EXPECT_FALSE(fs::exists(hidden() / "recordings" / "2024-05-01T10-30-00Z"));
}

struct Unreadable {
  const char* name;
  void (*spoil)(const fs::path& audio, const fs::path& record);
};

class UnreadableDraft : public DraftRecovery, public ::testing::WithParamInterface<Unreadable> {};

TEST_P(UnreadableDraft, IsKeptAsItIsAndLogged) {
  for (const char* backend : {"local", "morva"}) {
    SCOPED_TRACE(backend);
    leave_draft(record(backend), 10, 0);
    const fs::path audio = drafts() / "2024-05-01T10-30-00.250Z.mp3";
    const fs::path record_file = drafts() / "2024-05-01T10-30-00.250Z.json";
    GetParam().spoil(audio, record_file);
    auto text_or_kind = [](const fs::path& path) -> std::string {
      auto status = fs::symlink_status(path);
      if (fs::is_symlink(status)) return "a link to " + fs::read_symlink(path).string();
      if (fs::is_directory(status)) return "a folder";
      if (fs::is_fifo(status)) return "a FIFO";
      return fs::exists(status) ? read_text(path) : "absent";
    };
    const std::string audio_before = text_or_kind(audio);
    const std::string record_before = text_or_kind(record_file);

    auto lines = recover_recording_drafts(store_);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("kept as it is"), std::string::npos) << lines[0];
    EXPECT_EQ(text_or_kind(audio), audio_before);
    EXPECT_EQ(text_or_kind(record_file), record_before);
    EXPECT_FALSE(fs::exists(hidden() / "recordings" / "2024-05-01T10-30-00Z"));
    EXPECT_TRUE(storage::list_pending_uploads(store_.env())->empty());
    fs::remove_all(drafts());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Drafts, UnreadableDraft,
    ::testing::Values(Unreadable{"RecordNotJson", [](const fs::path&, const fs::path& r) { write_text(r, "{ half"); }},
                      Unreadable{"AudioNotMp3", [](const fs::path& a, const fs::path&) { write_text(a, "garbage"); }},
                      Unreadable{"AudioNoFile",
                                 [](const fs::path& a, const fs::path&) {
                                   fs::remove(a);
                                   fs::create_directory(a);
                                 }},
                      Unreadable{"AudioALink",
                                 [](const fs::path& a, const fs::path&) {
                                   fs::rename(a, fs::path(a).replace_extension(".elsewhere"));
                                   fs::create_symlink(fs::path(a).replace_extension(".elsewhere"), a);
                                 }},
                      Unreadable{"AudioAFifo",
                                 [](const fs::path& a, const fs::path&) {
                                   fs::remove(a);
                                   ASSERT_EQ(::mkfifo(a.c_str(), 0600), 0);
                                 }},
                      Unreadable{"RecordALinkToDevZero",
                                 [](const fs::path&, const fs::path& r) {
                                   fs::remove(r);
                                   fs::create_symlink("/dev/zero", r);
                                 }},
                      Unreadable{"RecordAFifo",
                                 [](const fs::path&, const fs::path& r) {
                                   fs::remove(r);
                                   ASSERT_EQ(::mkfifo(r.c_str(), 0600), 0);
                                 }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DraftRecovery, ADraftBeingWrittenIsLeftToItsPage) {
  ASSERT_TRUE(store_.drafts().append(root(), record("local"), 0, testing::silent_mp3(5)));
  EXPECT_TRUE(recover_recording_drafts(store_).empty());
  EXPECT_EQ(storage::list_left_drafts(root()).size(), 1u);
  // Its page is gone: what it handed over is kept at once.
  auto lines = keep_drafts_of_lost_page(store_);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(meta_of("2024-05-01T10-30-00Z").status, RecordingStatus::kFailed);
  EXPECT_TRUE(storage::list_left_drafts(root()).empty());
}

TEST_F(DraftRecovery, TheFinalizesCommitTakesTheDraftAway) {
  storage::DraftRecord r = record("local");
  ASSERT_TRUE(store_.drafts().append(root(), r, 0, testing::silent_mp3(5)));
  auto done = finalize_with_notes(testing::silent_mp3(40), r.title, r.recording_started_at, 1);
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(storage::list_left_drafts(root()).empty());
  EXPECT_EQ(store_.drafts().open_count(), 0u);
}

// Recovery only adds: a draft of a second a finished recording holds becomes a recording of
// its own, at the next free second, and the finished one stays as it was.
struct Colliding {
  const char* name;
  const char* draft_start;  // the record's startedAt
  const char* draft_name;   // the draft's file stem
};

class CollidingDraft : public DraftRecovery, public ::testing::WithParamInterface<Colliding> {};

TEST_P(CollidingDraft, BecomesARecordingOfItsOwnBesideTheFinishedOne) {
  auto finished = finalize_with_notes(testing::silent_mp3(60, 0x22), "Meeting of May 1", "2024-05-01T10:30:00Z", 2);
  ASSERT_TRUE(finished) << finished.error();
  const std::string id = "2024-05-01T10-30-00Z";
  const storage::RecordingMeta before = meta_of(id);
  ASSERT_EQ(before.status, RecordingStatus::kDone);
  const std::vector<uint8_t> finished_audio = bytes_of(attachment(*before.audio_file));
  const std::string transcript = read_text(folder_of(id) / "transcript.md");

  storage::DraftRecord r = record("local");
  r.started_at = GetParam().draft_start;
  r.recording_started_at = r.started_at;
  auto whole = leave_whole_draft(r, 40);
  if (std::string(GetParam().draft_name) != storage::pending_id_from_timestamp(r.started_at)) {
    const fs::path planted = drafts() / storage::pending_id_from_timestamp(r.started_at);
    fs::rename(fs::path(planted).replace_extension(".mp3"), drafts() / (std::string(GetParam().draft_name) + ".mp3"));
    fs::rename(fs::path(planted).replace_extension(".json"), drafts() / (std::string(GetParam().draft_name) + ".json"));
  }

  auto lines = recover_recording_drafts(store_);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("is another recording's"), std::string::npos) << lines[0];
  // The finished recording is as it was.
  storage::RecordingMeta after = meta_of(id);
  EXPECT_EQ(after.status, RecordingStatus::kDone);
  EXPECT_EQ(after.audio_file, before.audio_file);
  EXPECT_EQ(bytes_of(attachment(*after.audio_file)), finished_audio);
  EXPECT_EQ(read_text(folder_of(id) / "transcript.md"), transcript);
  // The draft is the next second's recording, its stored start giving its id.
  const std::string own = "2024-05-01T10-30-01Z";
  storage::RecordingMeta kept = meta_of(own);
  EXPECT_EQ(kept.id, own);
  EXPECT_EQ(storage::recording_id_from_timestamp(kept.created_at), own);
  EXPECT_EQ(kept.status, RecordingStatus::kFailed);
  ASSERT_TRUE(kept.audio_file);
  EXPECT_NE(*kept.audio_file, *after.audio_file);
  EXPECT_EQ(bytes_of(attachment(*kept.audio_file)), whole);
  EXPECT_TRUE(fs::is_empty(drafts()));
  // Its retry passes the id check.
  auto retried = await(transcriber_->retry_local_transcription(own));
  EXPECT_TRUE(retried) << retried.error();
  EXPECT_TRUE(transcriber_->wait_for_notes_jobs());
}

INSTANTIATE_TEST_SUITE_P(
    Drafts, CollidingDraft,
    ::testing::Values(Colliding{"SameSecond", "2024-05-01T10:30:00.250Z", "2024-05-01T10-30-00.250Z"},
                      Colliding{"RecordNamesAnotherStart", "2024-05-01T10:30:00Z", "2024-05-01T11-45-10.000Z"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DraftRecovery, TwoDraftsOfOneSecondAreTwoRecordings) {
  storage::DraftRecord first = record("local");
  storage::DraftRecord second = record("local");
  second.started_at = second.recording_started_at = "2024-05-01T10:30:00.750Z";
  auto first_audio = leave_whole_draft(first, 30);
  auto second_audio = leave_whole_draft(second, 20);
  auto lines = recover_recording_drafts(store_);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(bytes_of(attachment(*meta_of("2024-05-01T10-30-00Z").audio_file)), first_audio);
  EXPECT_EQ(bytes_of(attachment(*meta_of("2024-05-01T10-30-01Z").audio_file)), second_audio);
  EXPECT_EQ(meta_of("2024-05-01T10-30-01Z").created_at, "2024-05-01T10:30:01.750Z");
  EXPECT_TRUE(fs::is_empty(drafts()));
}

TEST_F(DraftRecovery, DamageInTheMiddleKeepsEveryWholeFrameAfterIt) {
  auto audio = leave_whole_draft(record("local"), 100);
  const fs::path file = drafts() / "2024-05-01T10-30-00.250Z.mp3";
  std::vector<uint8_t> damaged = audio;
  // Frame 20's header and part of frame 21's body.
  for (std::size_t i = 20 * 417; i < 21 * 417 + 100; ++i) damaged[i] = 0x00;
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(damaged.data()), std::streamsize(damaged.size()));
  }
  recover_recording_drafts(store_);
  std::vector<uint8_t> expected(audio.begin(), audio.begin() + 20 * 417);
  expected.insert(expected.end(), audio.begin() + 22 * 417, audio.end());
  EXPECT_EQ(bytes_of(attachment(*meta_of("2024-05-01T10-30-00Z").audio_file)), expected);
}

TEST_F(DraftRecovery, AudioWithoutItsRecordIsKept) {
  auto audio = leave_whole_draft(record("local"), 86);
  fs::remove(drafts() / "2024-05-01T10-30-00.250Z.json");
  auto lines = recover_recording_drafts(store_);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("it had no record"), std::string::npos) << lines[0];
  storage::RecordingMeta meta = meta_of("2024-05-01T10-30-00Z");
  EXPECT_EQ(meta.created_at, "2024-05-01T10:30:00.250Z");
  EXPECT_EQ(meta.title, kRecoveredTitle);
  EXPECT_EQ(meta.duration_seconds, 2u);  // 86 frames of 26 ms
  EXPECT_EQ(bytes_of(attachment(*meta.audio_file)), audio);
  EXPECT_TRUE(fs::is_empty(drafts()));
}

TEST_F(DraftRecovery, ADraftItsRecordingHoldsIsOnlyRemoved) {
  // The finalize committed; a kill came before (or after) the draft was marked. The draft
  // holds the recording's first frames, or all of them (its last piece had reached it).
  struct Case {
    const char* name;
    bool marked;
    std::size_t frames;  // of the recording's 40
    const char* start;
    const char* next_second;  // where a second copy would go
  };
  const Case cases[] = {
      {"first frames", false, 30, "2024-05-01T10:30:00Z", "2024-05-01T10:30:01Z"},
      {"first frames, marked", true, 30, "2024-05-01T11:00:00Z", "2024-05-01T11:00:01Z"},
      {"every frame", false, 40, "2024-05-01T11:30:00Z", "2024-05-01T11:30:01Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    storage::DraftRecord r = record("local");
    r.started_at = r.recording_started_at = c.start;
    const std::string id = storage::recording_id_from_timestamp(r.started_at);
    auto audio = testing::silent_mp3(40, 0x33);
    auto done = finalize_with_notes(audio, r.title, r.started_at, 1);
    ASSERT_TRUE(done) << done.error();
    if (c.marked) r.saved_in = id;
    storage::DraftBook killed;
    ASSERT_TRUE(killed.append(root(), r, 0, std::span(audio).first(c.frames * 417)));
    auto lines = recover_recording_drafts(store_);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("removed"), std::string::npos) << lines[0];
    EXPECT_TRUE(fs::is_empty(drafts()));
    EXPECT_EQ(meta_of(id).status, RecordingStatus::kDone);
    EXPECT_EQ(bytes_of(attachment(*meta_of(id).audio_file)), audio);
    EXPECT_FALSE(fs::exists(folder_of(storage::recording_id_from_timestamp(c.next_second))));
  }
}

// An append whose clip could not be written keeps the clip as a recording of its own, and
// its drafts stay (the finalize failed). Each draft's bytes are in that recording already:
// the first capture's from its first byte, a continued capture's after the first's. They are
// only removed; nothing is recovered a second time beside the kept clip.
TEST_F(DraftRecovery, TheDraftsOfAClipAFailedAppendKeptAreNotKeptTwice) {
  auto target = finalize_with_notes(testing::silent_mp3(60, 0x22), "Target", "2024-05-01T10:29:00Z", 2);
  ASSERT_TRUE(target) << target.error();
  storage::DraftRecord first = record("local");
  first.append_to = target->id;
  storage::DraftRecord continued = first;
  continued.started_at = "2024-05-01T10:30:40.000Z";
  const std::vector<uint8_t> first_audio = testing::silent_mp3(30, 0x33);
  std::vector<uint8_t> continued_audio = testing::silent_mp3(20, 0x44);
  continued_audio[100] = 0x45;  // one frame unlike the others: found only where it is
  ASSERT_TRUE(store_.drafts().append(root(), first, 0, first_audio));
  // The continued capture's last piece had not reached its draft yet.
  ASSERT_TRUE(store_.drafts().append(root(), continued, 0, std::span(continued_audio).first(15 * 417)));
  // The clip's file in the target's folder cannot be written.
  before_write_ = [armed = std::make_shared<bool>(true)](const fs::path& written) {
    if (!*armed || written.filename() != kAppendClipFile) return;
    *armed = false;
    fs::create_directories(written / "blocker");
  };
  std::vector<uint8_t> joined = first_audio;
  joined.insert(joined.end(), continued_audio.begin(), continued_audio.end());
  auto refused = finalize(joined, "Clip", first.recording_started_at, 2, target->id);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("write clip"), std::string::npos) << refused.error();
  before_write_ = nullptr;
  fs::remove_all(folder_of(target->id) / kAppendClipFile);
  const std::string clip_id = "2024-05-01T10-30-00Z";
  ASSERT_EQ(bytes_of(attachment(*meta_of(clip_id).audio_file)), joined);

  // The page is gone with its drafts.
  auto lines = keep_drafts_of_lost_page(store_);
  ASSERT_EQ(lines.size(), 2u);
  for (const std::string& line : lines)
    EXPECT_NE(line.find("its recording holds its audio"), std::string::npos) << line;
  EXPECT_TRUE(fs::is_empty(drafts()));
  std::vector<std::string> ids;
  for (const auto& entry : fs::directory_iterator(hidden() / "recordings"))
    ids.push_back(entry.path().filename().string());
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{target->id, clip_id}));
  EXPECT_EQ(bytes_of(attachment(*meta_of(clip_id).audio_file)), joined);
}

// The bytes of a continued capture are found only where they are: a recording of the same
// start that does not hold them (its first capture alone) leaves the draft to be kept.
TEST_F(DraftRecovery, AContinuedCaptureItsRecordingDoesNotHoldIsKept) {
  storage::DraftRecord first = record("local");
  const std::vector<uint8_t> first_audio = testing::silent_mp3(30, 0x33);
  auto done = finalize_with_notes(first_audio, first.title, first.recording_started_at, 1);
  ASSERT_TRUE(done) << done.error();
  storage::DraftRecord continued = first;
  continued.started_at = "2024-05-01T10:30:40.000Z";
  // Its first 20 frames are like the recording's; the last is not.
  std::vector<uint8_t> continued_audio = testing::silent_mp3(21, 0x33);
  continued_audio[20 * 417 + 100] = 0x45;
  storage::DraftBook killed;
  ASSERT_TRUE(killed.append(root(), continued, 0, continued_audio));
  auto lines = recover_recording_drafts(store_);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("interrupted recording kept"), std::string::npos) << lines[0];
  EXPECT_EQ(bytes_of(attachment(*meta_of("2024-05-01T10-30-40Z").audio_file)), continued_audio);
  EXPECT_EQ(bytes_of(attachment(*meta_of("2024-05-01T10-30-00Z").audio_file)), first_audio);
}

TEST_F(DraftRecovery, AMarkNamingNoRecordingIsNotTrusted) {
  storage::DraftRecord r = record("local");
  r.saved_in = "2023-01-01T00-00-00Z";
  leave_draft(r, 10, 0);
  recover_recording_drafts(store_);
  EXPECT_EQ(meta_of("2024-05-01T10-30-00Z").status, RecordingStatus::kFailed);
}

TEST_F(DraftRecovery, ACloudDraftBesideAKeptUploadOfItsStartIsKeptToo) {
  storage::PendingUploadMeta other;
  other.created_at = "2024-05-01T10:30:00.250Z";
  other.start_at = other.created_at;
  other.end_at = other.created_at;
  const auto other_audio = testing::silent_mp3(7, 0x44);
  ASSERT_TRUE(storage::buffer_pending_audio(store_.env(), other_audio, other));
  leave_draft(record("morva"), 30, 0);
  recover_recording_drafts(store_);
  auto pending = storage::list_pending_uploads(store_.env());
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 2u);
  std::vector<std::string> keys{"2024-05-01T10:30:00.250Z"};
  EXPECT_EQ(*storage::combine_pending_audio(store_.env(), keys), other_audio);
  EXPECT_TRUE(fs::is_empty(drafts()));
}

TEST_F(DraftRecovery, ALoneRecordIsSweptAndARecordTemporaryIsLitter) {
  leave_draft(record("local"), 10, 0);
  fs::remove(drafts() / "2024-05-01T10-30-00.250Z.mp3");
  recover_recording_drafts(store_);
  EXPECT_TRUE(fs::is_empty(drafts()));
  EXPECT_FALSE(fs::exists(folder_of("2024-05-01T10-30-00Z")));
}

// A drafts folder that is a link to a folder outside the data root: nothing there is read
// or removed, and the start says so.
TEST_F(DraftRecovery, ADraftsFolderThatIsALinkIsLeftAlone) {
  vorn::testing::TempDir outside;
  storage::DraftRecord r = record("local");
  storage::DraftBook elsewhere;
  ASSERT_TRUE(elsewhere.append(outside.path(), r, 0, testing::silent_mp3(10)));
  fs::create_symlink(outside.path() / "drafts", drafts());
  auto lines = recover_recording_drafts(store_);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("not a folder of the program's"), std::string::npos) << lines[0];
  EXPECT_TRUE(fs::exists(outside.path() / "drafts" / "2024-05-01T10-30-00.250Z.mp3"));
  EXPECT_TRUE(fs::exists(outside.path() / "drafts" / "2024-05-01T10-30-00.250Z.json"));
  EXPECT_FALSE(fs::exists(folder_of("2024-05-01T10-30-00Z")));
}

// Root reads any folder: as root, the recovery runs in a child that has become an unprivileged
// user who owns the data root, as the program's user does.
TEST_F(DraftRecovery, AnUnreadableDraftsFolderIsLogged) {
  leave_draft(record("local"), 10, 0);
  const bool as_root = ::geteuid() == 0;
  constexpr uid_t kUnprivileged = 65534;
  if (as_root) {
    for (fs::path above = root().parent_path(); !above.empty(); above = above.parent_path()) {
      if ((fs::status(above).permissions() & fs::perms::others_exec) == fs::perms::none)
        GTEST_SKIP() << above << " cannot be passed by an unprivileged user";
      if (above == above.root_path()) break;
    }
    ASSERT_EQ(::chown(root().c_str(), kUnprivileged, kUnprivileged), 0);
    for (const auto& entry : fs::recursive_directory_iterator(root()))
      ASSERT_EQ(::lchown(entry.path().c_str(), kUnprivileged, kUnprivileged), 0) << entry.path();
  }
  fs::permissions(drafts(), fs::perms::none);
  // The lines go to standard error, where the child's are matched.
  auto recover = [&] {
    auto lines = recover_recording_drafts(store_);
    for (const std::string& line : lines) std::fprintf(stderr, "recovered: %s\n", line.c_str());
    return lines.size();
  };
  if (as_root) {
    EXPECT_EXIT(
        {
          if (::setgroups(0, nullptr) != 0 || ::setgid(kUnprivileged) != 0 || ::setuid(kUnprivileged) != 0)
            std::_Exit(3);
          std::_Exit(recover() == 1 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "recovered: .*cannot be read");
  } else {
    ::testing::internal::CaptureStderr();
    const std::size_t lines = recover();
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines, 1u);
    EXPECT_NE(said.find("cannot be read"), std::string::npos) << said;
  }
  fs::permissions(drafts(), fs::perms::owner_all);
  // Nothing of it was taken or removed.
  EXPECT_TRUE(fs::exists(drafts() / "2024-05-01T10-30-00.250Z.mp3"));
  EXPECT_FALSE(fs::exists(folder_of("2024-05-01T10-30-00Z")));
}

// Planted files that would hang a start or take its memory, recovered in a child under an
// address-space limit and an alarm, so that a failing run takes neither the machine nor
// the suite.
TEST_F(DraftRecovery, PlantedFilesNeverHoldUpTheStart) {
  leave_draft(record("local"), 10, 0);
  storage::DraftRecord second = record("local");
  second.started_at = second.recording_started_at = "2024-05-01T10:31:00.000Z";
  leave_draft(second, 10, 0);
  // A FIFO, a device and a link to /dev/zero in the place of drafts and records.
  ASSERT_EQ(::mkfifo((drafts() / "2024-05-01T10-32-00.000Z.mp3").c_str(), 0600), 0);
  const fs::path device = drafts() / "2024-05-01T10-33-00.000Z.mp3";
  if (::mknod(device.c_str(), S_IFCHR | 0600, makedev(1, 5)) != 0) fs::create_symlink("/dev/zero", device);
  fs::create_symlink("/dev/zero", drafts() / "2024-05-01T10-34-00.000Z.mp3");
  fs::remove(drafts() / "2024-05-01T10-31-00.000Z.json");
  fs::create_symlink("/dev/zero", drafts() / "2024-05-01T10-31-00.000Z.json");
  EXPECT_EXIT(
      {
        ::alarm(20);
        rlimit limit{};
        ::getrlimit(RLIMIT_AS, &limit);
        std::ifstream statm("/proc/self/statm");
        std::size_t pages = 0;
        statm >> pages;
        limit.rlim_cur = pages * std::size_t(::sysconf(_SC_PAGESIZE)) + (std::size_t(256) << 20);
        ::setrlimit(RLIMIT_AS, &limit);
        auto lines = recover_recording_drafts(store_);
        std::_Exit(lines.size() == 5 ? 0 : 10 + int(lines.size()));
      },
      ::testing::ExitedWithCode(0), "");
  // Only what could be read became a recording; the rest is where it was.
  recover_recording_drafts(store_);
  EXPECT_EQ(meta_of("2024-05-01T10-30-00Z").status, RecordingStatus::kFailed);
  EXPECT_FALSE(fs::exists(folder_of("2024-05-01T10-31-00Z")));
  for (const char* stem :
       {"2024-05-01T10-31-00.000Z", "2024-05-01T10-32-00.000Z", "2024-05-01T10-33-00.000Z", "2024-05-01T10-34-00.000Z"})
    EXPECT_TRUE(fs::exists(fs::symlink_status(drafts() / (std::string(stem) + ".mp3")))) << stem;
}

}  // namespace
}  // namespace vorn::transcribe
