/*
 * Builds small vaults in a temporary folder and checks what list_recording_summaries makes of
 * them. A test fills the `.vorn` folder through add_recording or write_text, lists it, and asserts
 * that the result holds a value before reading it. Together the cases fix the sort order, which
 * entries are passed over, and which flags come from files lying next to a record.
 */
#include "src/storage/summaries.h"

#include <gtest/gtest.h>

#include "tests/unit/storage/store_fixtures.h"

namespace vorn::storage {
namespace {

using testing::add_recording;
using testing::meta_of;
using testing::TempDir;
using testing::write_text;

// Keeps the list's order, so one comparison checks both which recordings were found and how they
// were sorted.
std::vector<std::string> ids_of(const std::vector<LocalRecordingSummary>& list) {
  std::vector<std::string> ids;
  for (const auto& s : list) ids.push_back(s.id);
  return ids;
}

TEST(RecordingWalk, AVaultWithoutRecordingsListsEmpty) {
  TempDir dir;
  // TempDir creates only its own root, so `.vorn` does not exist here; that counts as an empty
  // list, not an error.
  auto list = list_recording_summaries(dir / ".vorn");
  ASSERT_TRUE(list) << list.error();
  EXPECT_TRUE(list->empty());
}

TEST(RecordingWalk, ListsNewestFirstByTheCreatedAtText) {
  TempDir dir;
  auto hidden = dir / ".vorn";
  // In time b is half a second later than a, so sorting by instant would give d, b, a, c; the
  // expected order holds only for a comparison of the text.
  add_recording(hidden, meta_of("b", "2024-05-01T10:30:00.500Z"));
  add_recording(hidden, meta_of("a", "2024-05-01T10:30:00Z"));
  add_recording(hidden, meta_of("c", "2024-04-30T23:00:00Z"));
  add_recording(hidden, meta_of("d", "2024-05-02T08:00:00+02:00"));
  auto list = list_recording_summaries(hidden);
  ASSERT_TRUE(list) << list.error();
  // "Z" sorts after ".", so the whole second comes before its own fraction.
  EXPECT_EQ(ids_of(*list), (std::vector<std::string>{"d", "a", "b", "c"}));
}

TEST(RecordingWalk, SkipsFilesAndFoldersWithoutAReadableRecord) {
  TempDir dir;
  auto hidden = dir / ".vorn";
  add_recording(hidden, meta_of("good", "2024-05-01T10:00:00Z"));
  std::filesystem::create_directories(hidden / "recordings" / "no-meta");
  // write_text creates the parent folder, so this is a recording folder with a zero-byte record.
  write_text(hidden / "recordings" / "empty-meta" / "meta.json", "");
  // Well-formed JSON, so this record is passed over for its content, not its syntax.
  write_text(hidden / "recordings" / "bad-status" / "meta.json",
             R"({"id":"x","title":"t","createdAt":"c","durationSeconds":1,"status":"paused"})");
  write_text(hidden / "recordings" / "plain-file", "not a folder");
  auto list = list_recording_summaries(hidden);
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(ids_of(*list), std::vector<std::string>{"good"});
}

TEST(RecordingWalk, FollowsLinksToFolders) {
  TempDir dir;
  auto hidden = dir / ".vorn";
  auto elsewhere = add_recording(dir / "elsewhere", meta_of("linked", "2024-05-01T10:00:00Z"));
  // Creating a symlink does not create its parent folders, so this has to come first.
  std::filesystem::create_directories(hidden / "recordings");
  std::filesystem::create_directory_symlink(elsewhere, hidden / "recordings" / "linked");
  auto list = list_recording_summaries(hidden);
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(ids_of(*list), std::vector<std::string>{"linked"});
}

TEST(RecordingWalk, ChecksTheFilesBesideEachRecord) {
  TempDir dir;
  auto hidden = dir / ".vorn";
  auto with_attachment = meta_of("attached", "2024-05-01T10:00:00Z");
  with_attachment.audio_file = "gone.mp3";  // not looked for here
  with_attachment.last_clip_end_at = "2024-05-01T10:05:00+00:00";
  add_recording(hidden, with_attachment);
  auto local = add_recording(hidden, meta_of("local", "2024-05-01T09:00:00Z"));
  write_text(local / "recording.mp3", "mp3");
  write_text(local / "qir-note.md", "notes");
  write_text(local / "transcript.md", "text");
  add_recording(hidden, meta_of("bare", "2024-05-01T08:00:00Z"));

  auto list = list_recording_summaries(hidden);
  ASSERT_TRUE(list) << list.error();
  // Guards the indexing below; the hours 10, 9 and 8 put attached, local and bare at 0, 1 and 2.
  ASSERT_EQ(list->size(), 3u);
  const auto& attached = (*list)[0];
  // Naming an audio file in the record is enough for the flag.
  EXPECT_TRUE(attached.has_audio);
  EXPECT_FALSE(attached.has_note);
  EXPECT_EQ(attached.audio_file, "gone.mp3");
  EXPECT_EQ(attached.last_clip_end_at, "2024-05-01T10:05:00+00:00");
  const auto& with_files = (*list)[1];
  EXPECT_TRUE(with_files.has_audio && with_files.has_note && with_files.has_transcript);
  const auto& bare = (*list)[2];
  EXPECT_FALSE(bare.has_audio || bare.has_note || bare.has_transcript);
}

TEST(RecordingWalk, AnUnlistableFolderFails) {
  TempDir dir;
  auto hidden = dir / ".vorn";
  write_text(hidden / "recordings", "a file where the folder should be");
  auto list = list_recording_summaries(hidden);
  ASSERT_FALSE(list);
  // 20 is Linux's ENOTDIR, so the expected text is tied to that platform.
  EXPECT_EQ(list.error(), "read recordings dir: Not a directory (os error 20)");
}

}  // namespace
}  // namespace vorn::storage
