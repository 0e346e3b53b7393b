// Finalize and append on a full disk: the data root is a real 20 MiB tmpfs. A write that runs
// out of space answers "No space left on device", keeps every file that was there byte for
// byte and leaves no partial or empty file behind, so the next write that fits still works.
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/storage/draft.h"
#include "src/transcribe/draft_recovery.h"
#include "src/vault/library_commands.h"
#include "tests/support/missing_tool.h"
#include "tests/unit/transcribe/transcribe_fixture.h"

namespace vorn::transcribe {
namespace {

using storage::RecordingStatus;
using ::testing::HasSubstr;

constexpr uint64_t kMiB = 1024 * 1024;

// Every regular file under `folder` with its size and a digest of its bytes (nothing may be
// added, changed or left half-written; a failure prints names and sizes, not audio).
std::map<std::string, std::string> files_under(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    std::string bytes = read_text(entry.path());
    files[fs::relative(entry.path(), folder).string()] =
        std::to_string(bytes.size()) + " bytes, digest " + std::to_string(std::hash<std::string>{}(bytes));
  }
  return files;
}

class FullDisk : public testing::TranscriberTest {
 protected:
  void SetUp() override {
    // The data root itself becomes the small file system.
    if (::mount("tmpfs", root().c_str(), "tmpfs", 0, "size=20m") != 0) {
      VORN_SKIP_FOR_MISSING_TOOL("mounting a tmpfs needs root (CAP_SYS_ADMIN)");
    }
    mounted_ = true;
  }
  void TearDown() override {
    EXPECT_TRUE(transcriber_->wait_for_notes_jobs());
    if (mounted_) ::umount2(root().c_str(), MNT_DETACH);
  }

  uint64_t free_bytes() {
    struct statvfs st {};
    EXPECT_EQ(::statvfs(root().c_str(), &st), 0);
    return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  }
  // Fills the file system with a file outside the vault until only `left` bytes are free.
  void fill_until(uint64_t left) {
    uint64_t now = free_bytes();
    ASSERT_GT(now, left);
    write_text(root() / "filler", std::string(now - left, 'f'));
  }
  // Names of the files under the data root apart from the filler and the vault's layout file.
  std::vector<std::string> stored_files() {
    std::vector<std::string> names;
    for (const auto& [name, bytes] : files_under(root())) {
      if (name != "filler" && name != "vault/.obsidian/app.json") names.push_back(name);
    }
    return names;
  }

  bool mounted_ = false;
};

TEST_F(FullDisk, AFinalizeLargerThanTheDiskLeavesNothingAndTheNextOneFits) {
  auto big = testing::silent_mp3(24'000'000 / 417);
  auto refused = finalize(big, "Too big", "2024-05-01T10:30:00Z", 1500);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(), HasSubstr("No space left on device"));
  EXPECT_THAT(stored_files(), ::testing::IsEmpty()) << "a partial or empty file was left";
  auto listed = vault::list_local_recordings(store_);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());

  // Nothing of the first attempt takes up the space of the next one.
  auto small = testing::mp3_of_seconds(4);
  auto fits = finalize_with_notes(small, "Small", "2024-05-01T11:00:00Z", 4);
  ASSERT_TRUE(fits) << fits.error();
  auto meta = meta_of(fits->id);
  ASSERT_TRUE(meta.audio_file);
  EXPECT_TRUE(bytes_of(attachment(*meta.audio_file)) == small);
}

TEST_F(FullDisk, ARewriteOfARecordingThatDoesNotFitKeepsTheRecordingAsItWas) {
  auto first = finalize_with_notes(testing::mp3_of_seconds(4, 0x11), "Kept", "2024-05-01T10:30:00Z", 4);
  ASSERT_TRUE(first) << first.error();
  auto before = files_under(root() / "vault");
  fill_until(2 * kMiB);

  // The same start again (a second finalize of that second) with audio that cannot fit.
  auto refused = finalize(testing::silent_mp3(4 * kMiB / 417), "Kept", "2024-05-01T10:30:00Z", 250, std::nullopt, true);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(), HasSubstr("No space left on device"));
  EXPECT_EQ(files_under(root() / "vault"), before);
}

TEST_F(FullDisk, AnAppendThatCannotJoinKeepsTheTargetAndTheClip) {
  auto first_audio = testing::silent_mp3(6 * kMiB / 417, 0x22);
  auto first = finalize_with_notes(first_audio, "Target", "2024-05-01T10:30:00Z", 120, std::nullopt, true);
  ASSERT_TRUE(first) << first.error();
  const std::string target = first->id;
  auto before = files_under(folder_of(target));
  auto target_audio = read_text(attachment(*meta_of(target).audio_file));
  // Room for the clip (and its keeping as a recording of its own), not for the joined audio.
  fill_until(3 * kMiB);

  auto clip = testing::silent_mp3(kMiB / 417, 0x33);
  auto refused = finalize(clip, "Clip", "2024-05-01T10:33:00Z", 60, target);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(), HasSubstr("No space left on device"));
  EXPECT_EQ(files_under(folder_of(target)), before) << "the target changed";
  EXPECT_TRUE(read_text(attachment(*meta_of(target).audio_file)) == target_audio) << "the target's audio changed";

  // The clip is a recording of its own that the library shows, with all its audio.
  const std::string clip_id = "2024-05-01T10-33-00Z";
  auto kept = meta_of(clip_id);
  EXPECT_EQ(kept.status, RecordingStatus::kFailed);
  EXPECT_THAT(kept.error.value_or(""), HasSubstr("No space left on device"));
  ASSERT_TRUE(kept.audio_file);
  EXPECT_TRUE(bytes_of(attachment(*kept.audio_file)) == clip) << "the kept clip is not the clip";
  for (const auto& name : stored_files()) {
    EXPECT_FALSE(name.ends_with(".tmp")) << name;
    EXPECT_FALSE(name.ends_with("append-clip.mp3")) << name;
  }
}

// A recording folder with nothing in it is litter the library cannot show or remove.
std::vector<std::string> empty_recording_folders(const fs::path& recordings) {
  std::vector<std::string> empty;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(recordings, ec)) {
    if (fs::is_empty(entry.path(), ec)) empty.push_back(entry.path().filename().string());
  }
  return empty;
}

TEST_F(FullDisk, AnAppendWithNoRoomForItsClipLeavesNoEmptyFolder) {
  auto first = finalize_with_notes(testing::mp3_of_seconds(4, 0x11), "Target", "2024-05-01T10:30:00Z", 4);
  ASSERT_TRUE(first) << first.error();
  auto before = files_under(root() / "vault");
  fill_until(0);

  auto refused = finalize(testing::silent_mp3(kMiB / 417, 0x33), "Clip", "2024-05-01T10:30:30Z", 60, first->id);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(), HasSubstr("No space left on device"));
  EXPECT_THAT(empty_recording_folders(hidden() / "recordings"), ::testing::IsEmpty());
  EXPECT_EQ(files_under(root() / "vault"), before);
}

TEST_F(FullDisk, ANoteWithNoRoomLeavesNoFolder) {
  ASSERT_TRUE(store_.ensure_vault());
  fill_until(0);
  for (std::string id : {"2024-05-01T10-30-00Z", " ", "%2e%2e%2fx", "\u202e.md"}) {
    auto written = vault::write_recording_note(store_, id, std::string(64 * 1024, 'n'));
    ASSERT_FALSE(written) << id;
    EXPECT_THAT(written.error(), HasSubstr("No space left on device")) << id;
  }
  EXPECT_TRUE(empty_recording_folders(hidden() / "recordings").empty())
      << ::testing::PrintToString(empty_recording_folders(hidden() / "recordings"));

  // A vault deleted meanwhile is not made again around a note that could not be written.
  fs::remove_all(vault());
  EXPECT_FALSE(vault::write_recording_note(store_, "2024-05-01T10-30-00Z", std::string(64 * 1024, 'n')));
  EXPECT_FALSE(fs::exists(vault()));
}

// A 150 s recording kept only as its draft on a data root without room for it: the finalize
// says the audio is kept, each start that cannot save it tells the user (the recording and
// the space it needs), and once there is room the next try saves it.
TEST_F(FullDisk, ARecordingKeptOnlyAsADraftIsToldOfAndSavedOnceThereIsRoom) {
  ASSERT_TRUE(store_.ensure_vault());
  storage::DraftRecord record;
  record.started_at = record.recording_started_at = "2024-05-01T10:30:00.250Z";
  record.title = "Planning";
  record.backend = "local";
  record.duration_seconds = 150;
  const auto audio = testing::mp3_of_seconds(150, 0x11);  // 2.4 MB
  ASSERT_TRUE(store_.drafts().append(root(), record, 0, audio));
  fill_until(kMiB);

  auto refused = finalize(audio, record.title, record.recording_started_at, 150);
  ASSERT_FALSE(refused);
  const std::string told = finalize_failure_text(store_, record.recording_started_at, refused.error());
  EXPECT_THAT(told, HasSubstr("No space left on device"));
  EXPECT_THAT(told, HasSubstr("the audio is kept as a draft"));

  // The page is gone; the draft stays, and the start says so.
  std::vector<UnsavedDraft> unsaved;
  (void)store_.drafts().close_all();
  auto lines = recover_recording_drafts(store_, &unsaved);
  ASSERT_EQ(unsaved.size(), 1u);
  EXPECT_EQ(unsaved[0].bytes, audio.size());
  const std::string body = unsaved_draft_notification_body(unsaved[0]);
  EXPECT_THAT(body, HasSubstr("\"Planning\""));
  EXPECT_THAT(body, HasSubstr("3 MB"));
  EXPECT_THAT(body, HasSubstr("kept"));
  EXPECT_EQ(store_.drafts().unsaved_drafts(), 1u);
  EXPECT_TRUE(store_.drafts().claim_unsaved_retry(std::chrono::seconds(30)));
  EXPECT_FALSE(store_.drafts().claim_unsaved_retry(std::chrono::seconds(30))) << "a retry at every piece";
  EXPECT_EQ(storage::list_left_drafts(root()).size(), 1u);
  EXPECT_THAT(empty_recording_folders(hidden() / "recordings"), ::testing::IsEmpty());
  // The library lists it meanwhile, failed with the reason, though nothing of it is in the store.
  auto waiting = vault::list_local_recordings(store_);
  ASSERT_TRUE(waiting) << waiting.error();
  ASSERT_EQ(waiting->size(), 1u);
  EXPECT_EQ((*waiting)[0].id, "2024-05-01T10-30-00Z");
  EXPECT_EQ((*waiting)[0].status, RecordingStatus::kFailed);
  EXPECT_THAT((*waiting)[0].error.value_or(""), HasSubstr("No space left on device"));
  EXPECT_THAT((*waiting)[0].error.value_or(""), HasSubstr("saved by itself as soon as 3 MB are free"));

  // Room again: the next try keeps it.
  fs::remove(root() / "filler");
  recover_recording_drafts(store_, &unsaved);
  EXPECT_TRUE(unsaved.empty());
  EXPECT_EQ(store_.drafts().unsaved_drafts(), 0u);
  auto meta = meta_of("2024-05-01T10-30-00Z");
  ASSERT_TRUE(meta.audio_file);
  EXPECT_TRUE(bytes_of(attachment(*meta.audio_file)) == audio);
  EXPECT_TRUE(storage::list_left_drafts(root()).empty());
}

// The pieces of a recording on a disk that runs full wait in memory up to the bound: past
// it a piece is refused and the bound is said; once there is room all of it reaches the
// draft in order, and the pieces after it go to the disk again.
TEST_F(FullDisk, DraftPiecesWaitInMemoryUpToTheBoundAndReachTheDraftOnceThereIsRoom) {
  constexpr uint64_t kBound = 256 * 1024;
  storage::DraftBook drafts(nullptr, kBound);
  storage::DraftRecord record;
  record.started_at = record.recording_started_at = "2024-05-01T10:30:00.250Z";
  record.title = "Planning";
  record.backend = "local";
  std::vector<uint8_t> recorded;
  auto hand_over = [&](uint8_t fill) {
    auto piece = testing::mp3_of_seconds(2, fill);
    auto held = drafts.append(root(), record, recorded.size(), piece);
    if (held) recorded.insert(recorded.end(), piece.begin(), piece.end());
    return held;
  };
  ASSERT_TRUE(hand_over(1));
  EXPECT_FALSE(drafts.room().full);
  fill_until(0);
  std::size_t pieces = 0;
  Result<uint64_t> held = hand_over(2);
  for (; held; held = hand_over(uint8_t(3 + pieces))) {
    EXPECT_EQ(*held, recorded.size()) << "a held piece counts in what the page is told";
    ++pieces;
  }
  EXPECT_EQ(pieces, kBound / testing::mp3_of_seconds(2).size());
  EXPECT_THAT(held.error(), HasSubstr("the disk is full and 1 MB of the recording are held in memory, the most"));
  storage::DraftRoom room = drafts.room();
  EXPECT_TRUE(room.full);
  EXPECT_TRUE(room.limit_reached);
  EXPECT_THAT(room.error, HasSubstr("No space left on device"));
  EXPECT_EQ(room.held_bytes, recorded.size() - testing::mp3_of_seconds(2).size());
  EXPECT_FALSE(drafts.write_held(root())) << "no room yet";

  fs::remove(root() / "filler");
  EXPECT_TRUE(drafts.write_held(root()));
  EXPECT_FALSE(drafts.room().full);
  ASSERT_TRUE(hand_over(0x40));
  auto left = storage::list_left_drafts(root());
  ASSERT_EQ(left.size(), 1u);
  auto on_disk = storage::read_draft_file(left[0].audio, storage::kMaxDraftBytes);
  ASSERT_TRUE(on_disk) << on_disk.error();
  EXPECT_TRUE(*on_disk == recorded) << on_disk->size() << " bytes on the disk, " << recorded.size() << " recorded";
}

}  // namespace
}  // namespace vorn::transcribe
