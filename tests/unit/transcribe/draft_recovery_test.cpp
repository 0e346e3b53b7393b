// What a start makes of the drafts a killed process left: a failed recording of its own with
// the local back end, a pending upload with the cloud one, each cut to its last whole frame;
// a draft that cannot be read stays where it is.
#include "src/transcribe/draft_recovery.h"

#include <gtest/gtest.h>

#include "src/storage/draft.h"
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
      if (fs::is_directory(path)) return "a folder";
      return fs::exists(path) ? read_text(path) : "absent";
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
    ::testing::Values(Unreadable{"RecordMissing", [](const fs::path&, const fs::path& r) { fs::remove(r); }},
                      Unreadable{"RecordNotJson", [](const fs::path&, const fs::path& r) { write_text(r, "{ half"); }},
                      Unreadable{"AudioNotMp3", [](const fs::path& a, const fs::path&) { write_text(a, "garbage"); }},
                      Unreadable{"AudioNoFile",
                                 [](const fs::path& a, const fs::path&) {
                                   fs::remove(a);
                                   fs::create_directory(a);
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

}  // namespace
}  // namespace vorn::transcribe
