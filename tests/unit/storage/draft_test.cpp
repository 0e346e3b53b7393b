// The draft of a recording under way: pieces line up by their offset, the files are never
// reached through a link, and a discarded draft takes no late piece.
#include "src/storage/draft.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "src/storage/files.h"
#include "tests/unit/storage/temp_dir.h"

namespace vorn::storage {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

std::vector<uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

DraftRecord record_at(std::string started_at) {
  DraftRecord record;
  record.started_at = started_at;
  record.recording_started_at = std::move(started_at);
  record.title = "Meeting";
  record.backend = "local";
  record.duration_seconds = 4;
  return record;
}

// One 128 kbit/s, 44.1 kHz MPEG-1 Layer III frame (417 bytes, or 418 padded).
std::vector<uint8_t> frame(bool padded = false) {
  std::vector<uint8_t> bytes(padded ? 418 : 417, 0x55);
  bytes[0] = 0xFF, bytes[1] = 0xFB, bytes[2] = padded ? 0x92 : 0x90, bytes[3] = 0x00;
  return bytes;
}

class Drafts : public ::testing::Test {
 protected:
  TempDir root;
  DraftBook book;
  std::filesystem::path audio = root / "drafts" / "2024-05-01T10-30-00.123Z.mp3";
  std::filesystem::path record_file = root / "drafts" / "2024-05-01T10-30-00.123Z.json";
  DraftRecord record = record_at("2024-05-01T10:30:00.123Z");
};

TEST_F(Drafts, PiecesLineUpByOffsetAndARepeatAddsOnlyWhatIsNew) {
  auto first = book.append(root.path(), record, 0, bytes_of("abc"));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, 3u);
  // A resend after a lost answer, carrying more.
  auto again = book.append(root.path(), record, 0, bytes_of("abcde"));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, 5u);
  EXPECT_EQ(*book.append(root.path(), record, 5, bytes_of("f")), 6u);
  EXPECT_EQ(*book.append(root.path(), record, 2, bytes_of("cd")), 6u);
  EXPECT_EQ(read_text(audio), "abcdef");

  auto gap = book.append(root.path(), record, 9, bytes_of("x"));
  ASSERT_FALSE(gap);
  EXPECT_EQ(gap.error(), "draft gap: holds 6 bytes, piece starts at 9");
  EXPECT_EQ(read_text(audio), "abcdef");

  auto listed = list_left_drafts(root.path());
  ASSERT_EQ(listed.size(), 1u);
  ASSERT_TRUE(listed[0].record) << listed[0].record.error();
  EXPECT_EQ(*listed[0].record, record);
  EXPECT_EQ(book.open_count(), 1u);
}

TEST_F(Drafts, TheRecordFollowsTheLatestPiece) {
  ASSERT_TRUE(book.append(root.path(), record, 0, bytes_of("ab")));
  record.duration_seconds = 9;
  record.meeting_id = 42;
  record.append_to = "2024-05-01T09-00-00Z";
  ASSERT_TRUE(book.append(root.path(), record, 2, bytes_of("cd")));
  auto listed = list_left_drafts(root.path());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(*listed[0].record, record);
}

TEST_F(Drafts, NoDraftIsWrittenThroughALinkOrOverAFileThatWasThere) {
  TempDir elsewhere;
  std::filesystem::create_directories(root / "drafts");
  write_text(elsewhere / "victim", "keep");
  std::filesystem::create_symlink(elsewhere / "victim", audio);
  auto linked = book.append(root.path(), record, 0, bytes_of("abc"));
  ASSERT_FALSE(linked);
  EXPECT_TRUE(linked.error().starts_with("open draft: ")) << linked.error();
  EXPECT_EQ(read_text(elsewhere / "victim"), "keep");

  std::filesystem::remove(audio);
  write_text(audio, "earlier");
  ASSERT_FALSE(book.append(root.path(), record, 0, bytes_of("abc")));
  EXPECT_EQ(read_text(audio), "earlier");

  // The one open of every draft file refuses a link also when it is not creating.
  std::filesystem::remove(audio);
  std::filesystem::create_symlink(elsewhere / "victim", audio);
  EXPECT_EQ(open_draft_file(audio, false).error(), ELOOP);
}

// The drafts folder is the program's own: a link planted in its place is refused, and
// nothing lands in the folder it points at.
TEST_F(Drafts, ALinkInThePlaceOfTheDraftsFolderIsRefused) {
  TempDir elsewhere;
  std::filesystem::create_symlink(elsewhere.path(), root / "drafts");
  auto linked = book.append(root.path(), record, 0, bytes_of("abc"));
  ASSERT_FALSE(linked);
  EXPECT_NE(linked.error().find("is a link, not a folder"), std::string::npos) << linked.error();
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
}

TEST_F(Drafts, AnIdThatIsNoStartTimeIsRefused) {
  record.started_at = "../../etc/passwd";
  auto refused = book.append(root.path(), record, 0, bytes_of("abc"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("invalid draft id: ")) << refused.error();
  EXPECT_FALSE(path_exists(root / "drafts"));
}

TEST_F(Drafts, ADiscardedRecordingTakesNoLatePiece) {
  DraftRecord continued = record_at("2024-05-01T10:40:00Z");
  continued.recording_started_at = record.started_at;  // a capture continued after a failed finalize
  DraftRecord other = record_at("2024-05-01T11:00:00Z");
  ASSERT_TRUE(book.append(root.path(), record, 0, bytes_of("ab")));
  ASSERT_TRUE(book.append(root.path(), continued, 0, bytes_of("cd")));
  ASSERT_TRUE(book.append(root.path(), other, 0, bytes_of("ef")));
  const uint64_t before = book.commits();

  book.discard_recording(record.started_at);
  EXPECT_EQ(book.commits(), before + 1);
  EXPECT_EQ(book.open_count(), 1u);
  auto listed = list_left_drafts(root.path());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].audio.filename(), "2024-05-01T11-00-00Z.mp3");

  auto late = book.append(root.path(), record, 2, bytes_of("gh"));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "draft of a saved recording");
  EXPECT_EQ(list_left_drafts(root.path()).size(), 1u);
}

// A capture its page threw away goes alone: the other captures of its recording stay, and a
// piece still on its way does not make it again.
TEST_F(Drafts, ADiscardedCaptureGoesAloneAndTakesNoLatePiece) {
  DraftRecord continued = record_at("2024-05-01T10:40:00Z");
  continued.recording_started_at = record.started_at;
  ASSERT_TRUE(book.append(root.path(), record, 0, bytes_of("ab")));
  ASSERT_TRUE(book.append(root.path(), continued, 0, bytes_of("cd")));
  const uint64_t before = book.commits();

  ASSERT_TRUE(book.discard_capture(root.path(), continued.started_at));
  EXPECT_EQ(book.commits(), before + 1);
  EXPECT_EQ(book.open_count(), 1u);
  auto listed = list_left_drafts(root.path());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].audio.filename(), "2024-05-01T10-30-00.123Z.mp3");

  auto late = book.append(root.path(), continued, 2, bytes_of("ef"));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "draft of a saved recording");
  EXPECT_EQ(list_left_drafts(root.path()).size(), 1u);
}

// Only a draft of this process's page is its to throw away: one an earlier process left stays
// for the recovery, and a name that is no start time is refused.
TEST_F(Drafts, ADiscardTouchesNoDraftThisProcessDidNotWrite) {
  ASSERT_TRUE(book.append(root.path(), record, 0, bytes_of("ab")));
  DraftBook later;
  ASSERT_TRUE(later.discard_capture(root.path(), record.started_at));
  EXPECT_EQ(list_left_drafts(root.path()).size(), 1u);
  auto refused = later.discard_capture(root.path(), "../../etc/passwd");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("invalid draft id: ")) << refused.error();
}

TEST(DraftFrames, OnlyWholeFramesFromTheFirstByteCount) {
  auto two = frame();
  auto padded = frame(true);
  two.insert(two.end(), padded.begin(), padded.end());
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::size_t whole;
  };
  std::vector<uint8_t> cut = two;
  cut.resize(417 + 200);
  std::vector<uint8_t> garbage = bytes_of("not an mp3 at all, only text");
  std::vector<uint8_t> trailing = two;
  trailing.insert(trailing.end(), {0xFF, 0xFB});
  for (const Case& c : std::vector<Case>{{"empty", {}, 0},
                                         {"two whole frames", two, 835},
                                         {"the last frame cut", cut, 417},
                                         {"a header cut after the frames", trailing, 835},
                                         {"no frame at the start", garbage, 0}})
    EXPECT_EQ(whole_frames_length(c.bytes), c.whole) << c.name;
}

// Thousands of captures that never end keep no thousands of descriptors.
TEST_F(Drafts, OpenDraftsAreBounded) {
  for (std::size_t i = 0; i < kMaxOpenDrafts; ++i) {
    DraftRecord one = record_at(fmt::format("2024-05-01T10:30:{:02}Z", i));
    ASSERT_TRUE(book.append(root.path(), one, 0, frame())) << i;
  }
  auto refused = book.append(root.path(), record_at("2024-05-01T11:00:00Z"), 0, frame());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "too many open drafts");
  // An open one still takes its pieces; one that went makes room.
  EXPECT_TRUE(book.append(root.path(), record_at("2024-05-01T10:30:00Z"), 417, frame()));
  book.discard_recording("2024-05-01T10:30:00Z", "2024-05-01T10-30-00Z");
  EXPECT_TRUE(book.append(root.path(), record_at("2024-05-01T11:00:00Z"), 0, frame()));
}

// A draft written before the mark existed reads as it did; one with the mark keeps it.
TEST_F(Drafts, TheSavedMarkIsOptional) {
  auto old = json::decode<DraftRecord>(
      R"({"startedAt":"2024-05-01T10:30:00Z","recordingStartedAt":"2024-05-01T10:30:00Z","title":"T","backend":"local","durationSeconds":3})");
  ASSERT_TRUE(old) << old.error();
  EXPECT_FALSE(old->saved_in);
  DraftRecord marked = *old;
  marked.saved_in = "2024-05-01T10-30-00Z";
  auto back = json::decode<DraftRecord>(json::to_pretty(marked.to_json()));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, marked);
}

// Damage anywhere is skipped to the next frame that another frame (or the end) follows.
TEST(DraftFrames, DamageIsSkippedAndEveryWholeFrameAfterItKept) {
  std::vector<std::vector<uint8_t>> frames;
  for (int i = 0; i < 10; ++i) frames.push_back(frame(i % 3 == 0));
  frames[5][2] = 0x00;                                // a damaged header in the middle
  std::vector<uint8_t> damaged = {0x00, 0xFF, 0xFB};  // a stray sync word first
  for (const auto& one : frames) damaged.insert(damaged.end(), one.begin(), one.end());
  damaged.resize(damaged.size() - 100);  // a cut last frame
  std::vector<uint8_t> expected;
  for (int i : {0, 1, 2, 3, 4, 6, 7, 8}) expected.insert(expected.end(), frames[i].begin(), frames[i].end());
  EXPECT_EQ(whole_frames(damaged), expected);
  EXPECT_EQ(whole_frames_length(damaged), 0u) << "the old rule stops at the first byte";
}

}  // namespace
}  // namespace vorn::storage
