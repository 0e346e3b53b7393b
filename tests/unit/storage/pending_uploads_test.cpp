/*
 * Exercises the buffer of audio waiting for upload: each entry is an .mp3 and a .json in one
 * folder under the data root, both named by the id made from createdAt. The tests store pairs,
 * then list, combine, discard or reveal them, and damage the folder by hand in between to see what
 * each command tolerates. Commands take the createdAt text as their key and derive the id again,
 * so that text is what ties a caller to the files. The last test decodes metadata from text alone,
 * without the folder.
 */
#include "src/storage/pending_uploads.h"
#include "src/storage/names.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/unit/storage/recording_opener.h"
#include "tests/unit/storage/temp_dir.h"

namespace vorn::storage {
namespace {

using testing::names_in;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

std::vector<uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// Sets the fields a record must have and leaves startAt and meetingId unset. Tests vary created_at
// because the file names come from it.
PendingUploadMeta meta_at(std::string created_at) {
  PendingUploadMeta meta;
  meta.created_at = std::move(created_at);
  meta.end_at = "2024-05-01T11:00:00Z";
  meta.duration_seconds = 1800;
  return meta;
}

// The members are initialised in the order they are declared, and root has to come first: env and
// folder are both built from its path. The folder pending-uploads is not created here, and some
// tests depend on its absence.
class PendingUploads : public ::testing::Test {
 protected:
  TempDir root;
  Environment env = Environment::fixed({{"MORVA_ROOT", root.path().string()}});
  std::filesystem::path folder = root / "pending-uploads";
};

TEST_F(PendingUploads, BufferingWritesThePairByteForByte) {
  auto meta = meta_at("2024-05-01T10:30:00.123Z");
  meta.start_at = "2024-05-01T10:29:00Z";
  meta.meeting_id = 42;
  // The explicit length carries the string past its zero byte; without it the audio would end
  // after "ID3".
  const std::string audio("ID3\0\xff\x01mp3", 8);
  auto pid = buffer_pending_audio(env, bytes_of(audio), meta);
  ASSERT_TRUE(pid) << pid.error();
  EXPECT_EQ(*pid, "2024-05-01T10-30-00.123Z");
  EXPECT_EQ(names_in(folder),
            (std::vector<std::string>{"2024-05-01T10-30-00.123Z.json", "2024-05-01T10-30-00.123Z.mp3"}));
  EXPECT_EQ(read_text(folder / "2024-05-01T10-30-00.123Z.mp3"), audio);
  // The exact text fixes the key order, the two-space indent and the absence of a final newline.
  EXPECT_EQ(read_text(folder / "2024-05-01T10-30-00.123Z.json"),
            "{\n  \"createdAt\": \"2024-05-01T10:30:00.123Z\",\n  \"startAt\": \"2024-05-01T10:29:00Z\",\n"
            "  \"endAt\": \"2024-05-01T11:00:00Z\",\n  \"durationSeconds\": 1800,\n  \"meetingId\": 42\n}");
}

// Equal createdAt texts give equal ids, so the second call lands on the first one's files instead
// of adding a pair.
TEST_F(PendingUploads, BufferingTwiceReplacesBothFiles) {
  ASSERT_TRUE(buffer_pending_audio(env, bytes_of("first"), meta_at("2024-05-01T10:30:00Z")));
  auto second = meta_at("2024-05-01T10:30:00Z");
  second.duration_seconds = 7;
  auto pid = buffer_pending_audio(env, bytes_of("second"), second);
  ASSERT_TRUE(pid);
  EXPECT_EQ(*pid, "2024-05-01T10-30-00Z");
  EXPECT_EQ(read_text(folder / "2024-05-01T10-30-00Z.mp3"), "second");
  EXPECT_NE(read_text(folder / "2024-05-01T10-30-00Z.json").find("\"durationSeconds\": 7"), std::string::npos);
  EXPECT_EQ(names_in(folder).size(), 2u);
}

TEST_F(PendingUploads, AnUnsafeCreatedAtStopsEveryCommandBeforeAnyPath) {
  testing::RecordingOpener opener;
  for (std::string bad : {"../../etc/x", "a/b", "x..y"}) {
    // The expected message carries the derived id, not the raw createdAt text.
    std::string pid = pending_id_from_timestamp(bad);
    std::string message = "invalid pending audio id: " + pid;
    auto buffered = buffer_pending_audio(env, bytes_of("x"), meta_at(bad));
    ASSERT_FALSE(buffered);
    EXPECT_EQ(buffered.error(), message);
    EXPECT_EQ(discard_pending_audio(env, bad).error(), message);
    EXPECT_EQ(reveal_pending_upload(env, opener, bad).error(), message);
    std::vector<std::string> keys{bad};
    EXPECT_EQ(combine_pending_audio(env, keys).error(), message);
  }
  // The folder was not even created, so the id was refused before buffering prepared a place to
  // write.
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_TRUE(opener.calls.empty());
}

TEST_F(PendingUploads, ListsEntriesWithAudioAscendingByCreatedAtText) {
  // As instants, 09:00+02:00 and 10:00+02:00 come before 08:30Z, being 07:00Z and 08:00Z. The
  // expected order puts 08:30Z first, which tells sorting by text from sorting by time.
  for (auto at : {"2024-05-01T10:00:00+02:00", "2024-05-01T09:00:00+02:00", "2024-05-01T11:00:00+02:00",
                  "2024-05-01T08:30:00Z"}) {
    ASSERT_TRUE(buffer_pending_audio(env, bytes_of("a"), meta_at(at)));
  }
  // A meta whose audio is gone, an unreadable one, an extra key, an audio without meta.
  ASSERT_TRUE(buffer_pending_audio(env, bytes_of("a"), meta_at("2024-05-02T00:00:00Z")));
  std::filesystem::remove(folder / "2024-05-02T00-00-00Z.mp3");
  write_text(folder / "broken.json", "{not json");
  write_text(folder / "2024-05-03T00-00-00Z.mp3", "orphan audio");
  // There is no extra.mp3, yet this entry is listed: its audio is looked up through createdAt,
  // which leads to the stored 2024-05-01T08-30-00Z.mp3.
  write_text(
      folder / "extra.json",
      R"({"meetingId": null, "extra": 1, "createdAt": "2024-05-01T08:30:00Z", "endAt": "e", "durationSeconds": 1})");
  // Its createdAt also leads to existing audio, so the upper-case suffix is what keeps it out. The
  // five entries are the four stored in the loop and extra.json.
  write_text(folder / "upper.JSON", R"({"createdAt": "2024-05-01T08:30:00Z", "endAt": "e", "durationSeconds": 1})");

  auto list = list_pending_uploads(env);
  ASSERT_TRUE(list) << list.error();
  std::vector<std::string> order;
  for (const auto& entry : *list) order.push_back(entry.created_at);
  // Text order: "08:30:00Z" entries (stored one and extra.json) come before "09:00:00+02:00".
  ASSERT_EQ(order.size(), 5u);
  EXPECT_EQ(order[0], "2024-05-01T08:30:00Z");
  EXPECT_EQ(order[1], "2024-05-01T08:30:00Z");
  EXPECT_EQ(std::vector<std::string>(order.begin() + 2, order.end()),
            (std::vector<std::string>{"2024-05-01T09:00:00+02:00", "2024-05-01T10:00:00+02:00",
                                      "2024-05-01T11:00:00+02:00"}));
  // The extra key is dropped and the null meetingId left out.
  std::vector<std::string> first_two{json::to_compact((*list)[0].to_json()), json::to_compact((*list)[1].to_json())};
  // Two entries share the same createdAt and their order is left open, so the text may match
  // either one.
  EXPECT_NE(std::find(first_two.begin(), first_two.end(),
                      R"({"createdAt":"2024-05-01T08:30:00Z","endAt":"e","durationSeconds":1})"),
            first_two.end());
}

TEST_F(PendingUploads, AMissingFolderListsEmpty) {
  auto list = list_pending_uploads(env);
  ASSERT_TRUE(list) << list.error();
  EXPECT_TRUE(list->empty());
}

TEST_F(PendingUploads, CombiningJoinsTheFilesInKeyOrder) {
  ASSERT_TRUE(buffer_pending_audio(env, bytes_of("AA"), meta_at("2024-05-01T10:00:00Z")));
  ASSERT_TRUE(buffer_pending_audio(env, bytes_of("B"), meta_at("2024-05-01T11:00:00Z")));
  // The keys are neither sorted nor freed of duplicates: B, AA and B again give "BAAB".
  std::vector<std::string> keys{"2024-05-01T11:00:00Z", "2024-05-01T10:00:00Z", "2024-05-01T11:00:00Z"};
  auto combined = combine_pending_audio(env, keys);
  ASSERT_TRUE(combined) << combined.error();
  EXPECT_EQ(std::string(combined->begin(), combined->end()), "BAAB");
  // No keys is a success with no bytes, whereas a key without a file fails the whole call.
  auto none = combine_pending_audio(env, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  std::vector<std::string> missing{"2024-05-01T12:00:00Z"};
  EXPECT_EQ(combine_pending_audio(env, missing).error(), "read pending audio: No such file or directory (os error 2)");
}

// Sparse files: their metadata says they are huge, yet they take no disk space.
void make_sparse(const std::filesystem::path& path, off_t size) {
  std::filesystem::create_directories(path.parent_path());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  // Extending the file this way sets its size without writing any data.
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

TEST_F(PendingUploads, TheSizeLimitIsJudgedFromMetadataBeforeAnyRead) {
  // Two files of 600 MiB exceed 1 GiB together. A third file of a terabyte could not even be
  // held in memory: only a check made before reading can answer with the limit message.
  make_sparse(folder / "2024-05-01T10-00-00Z.mp3", 600ll << 20);
  make_sparse(folder / "2024-05-01T11-00-00Z.mp3", 600ll << 20);
  // The ll suffix matters: shifting a 32-bit 1 by 40 would be undefined. No .json is written for
  // these files, as combining needs the audio alone.
  make_sparse(folder / "2024-05-01T12-00-00Z.mp3", 1ll << 40);
  std::vector<std::string> two{"2024-05-01T10:00:00Z", "2024-05-01T11:00:00Z"};
  EXPECT_EQ(combine_pending_audio(env, two).error(), "combined pending audio exceeds 1073741824 bytes");
  std::vector<std::string> huge{"2024-05-01T12:00:00Z"};
  // One file over the limit is refused just as a sum is.
  EXPECT_EQ(combine_pending_audio(env, huge).error(), "combined pending audio exceeds 1073741824 bytes");
}

TEST_F(PendingUploads, DiscardingRemovesWhatIsLeft) {
  ASSERT_TRUE(buffer_pending_audio(env, bytes_of("a"), meta_at("2024-05-01T10:00:00Z")));
  std::filesystem::remove(folder / "2024-05-01T10-00-00Z.mp3");
  ASSERT_TRUE(discard_pending_audio(env, "2024-05-01T10:00:00Z"));
  EXPECT_TRUE(names_in(folder).empty());
  // With both files gone, discarding still succeeds, so a caller may repeat it.
  EXPECT_TRUE(discard_pending_audio(env, "2024-05-01T10:00:00Z"));
}

TEST_F(PendingUploads, RevealShowsTheAudioOrOpensTheFolder) {
  testing::RecordingOpener opener;
  // Nothing is buffered yet, so the folder is created and opened in place of the missing audio.
  ASSERT_TRUE(reveal_pending_upload(env, opener, "2024-05-01T10:00:00Z"));
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  ASSERT_TRUE(buffer_pending_audio(env, bytes_of("a"), meta_at("2024-05-01T10:00:00Z")));
  ASSERT_TRUE(reveal_pending_upload(env, opener, "2024-05-01T10:00:00Z"));
  EXPECT_EQ(opener.calls, (std::vector<std::string>{"open " + folder.string(),
                                                    "reveal " + (folder / "2024-05-01T10-00-00Z.mp3").string()}));
  opener.failure = "no file manager";
  // The opener's own message reaches the caller without a prefix.
  EXPECT_EQ(reveal_pending_upload(env, opener, "2024-05-01T10:00:00Z").error(), "no file manager");
}

TEST(PendingUploadMetaRead, FollowsTheRecordRules) {
  auto read = [](std::string_view text) { return json::decode<PendingUploadMeta>(text); };
  // Keys may come in any order, an unknown key is skipped, a null meetingId counts as none and
  // startAt may be absent.
  auto good = read(R"({"durationSeconds": 3, "endAt": "e", "createdAt": "c", "meetingId": null, "x": [1]})");
  ASSERT_TRUE(good) << good.error();
  EXPECT_FALSE(good->meeting_id);
  // An array is read by position: createdAt, startAt, endAt, durationSeconds, meetingId. The 9 in
  // fifth place becomes the meeting id.
  auto array = read(R"(["c", null, "e", 3, 9])");
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->meeting_id, 9u);
  // The column is that of the closing bracket, the 16th character, where the array turns out too
  // short.
  EXPECT_EQ(read(R"(["c", null, "e"])").error(),
            "invalid length 3, expected struct PendingUploadMeta with 5 elements at line 1 column 16");
  EXPECT_EQ(read(R"({"createdAt": "c", "endAt": "e"})").error(), "missing field `durationSeconds` at line 1 column 32");
  EXPECT_TRUE(read(R"({"createdAt": "c", "endAt": "e", "durationSeconds": 1, "meetingId": -1})")
                  .error()
                  .starts_with("invalid value: integer `-1`, expected u64"));
  EXPECT_TRUE(read(R"({"createdAt": "c", "endAt": "e", "durationSeconds": 1, "meetingId": 1.5})")
                  .error()
                  .starts_with("invalid type: floating point `1.5`, expected u64"));
  // The record also lacks endAt and durationSeconds, but the repeated key is reported ahead of
  // missing fields.
  EXPECT_TRUE(read(R"({"createdAt": "c", "createdAt": "d"})").error().starts_with("duplicate field `createdAt`"));
  EXPECT_TRUE(read("7").error().starts_with("invalid type: integer `7`, expected struct PendingUploadMeta"));
}

}  // namespace
}  // namespace vorn::storage
