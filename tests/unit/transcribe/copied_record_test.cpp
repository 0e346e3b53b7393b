// A record copied by hand or by a sync tool's conflict copy names the attachment of the
// recording it was copied from. No job on either of them may write or remove what the other
// one owns: the retries and the notes job refuse, a finalize or a clip gives its audio a
// name of its own, and the other recording's note (with the user's own words in it), its
// transcript and its audio stay byte for byte.
#include <functional>
#include <map>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/vault/notes.h"
#include "tests/unit/transcribe/transcribe_fixture.h"

namespace vorn::transcribe {
namespace {

using ::testing::HasSubstr;
using testing::TranscriberTest;

constexpr const char* kOriginal = "2024-05-01T10-30-00Z";
constexpr const char* kCopy = "2024-05-01T14-00-00Z";
constexpr const char* kCopyStart = "2024-05-01T14:00:00Z";
constexpr const char* kOwnWords = "\nMy own words: the budget moves to May.\n";

using Files = std::map<fs::path, std::string>;

class CopiedRecord : public TranscriberTest {
 public:
  using TranscriberTest::attachment;
  using TranscriberTest::await;
  using TranscriberTest::bytes_of;
  using TranscriberTest::finalize;
  using TranscriberTest::folder_of;
  using TranscriberTest::meta_of;
  using TranscriberTest::models;
  using TranscriberTest::transcriber_;

  // The original, transcribed with its note, the user's words added to that note; then its
  // folder copied under another id whose record keeps naming the original's attachment.
  void SetUp() override {
    auto done =
        finalize_with_notes(testing::mp3_of_seconds(4, 0x11), "First", "2024-05-01T10:30:00Z", 120, std::nullopt, true);
    ASSERT_TRUE(done) << done.error();
    shared = meta_of(kOriginal).audio_file.value_or("");
    ASSERT_FALSE(shared.empty());
    auto note = vault::find_vault_note(store_, kOriginal);
    ASSERT_TRUE(note && *note);
    original_note = **note;
    write_text(original_note, read_text(original_note) + kOwnWords);

    fs::copy(folder_of(kOriginal), folder_of(kCopy), fs::copy_options::recursive);
    auto copied = meta_of(kOriginal);
    copied.id = kCopy;
    copied.created_at = kCopyStart;
    ASSERT_TRUE(storage::write_recording_meta(folder_of(kCopy), copied));
    before = files();
  }

  // Every file of the vault, hidden folder included.
  Files files() const {
    Files out;
    for (const auto& entry : fs::recursive_directory_iterator(vault()))
      if (entry.is_regular_file()) out[entry.path()] = read_text(entry.path());
    return out;
  }
  bool in_copy(const fs::path& path) const { return path.string().starts_with(folder_of(kCopy).string() + "/"); }
  std::string shared_text(std::string_view what) const {
    return fmt::format("{} is the audio of 2 recordings; {}", shared, what);
  }

  std::string shared;
  fs::path original_note;
  Files before;
};

struct CopyCase {
  std::string name;
  // Runs the job and checks its own outcome.
  std::function<void(CopiedRecord&)> run;
  bool copy_changes = false;  // the job writes into the copy's folder
  bool adds_files = false;    // the job writes new files (a recording's audio of its own)
};
void PrintTo(const CopyCase& c, std::ostream* os) { *os << c.name; }

class CopiedRecordJobs : public CopiedRecord, public ::testing::WithParamInterface<CopyCase> {};

TEST_P(CopiedRecordJobs, LeavesTheOtherRecordingsNoteTranscriptAndAudioByteForByte) {
  if (IsSkipped() || HasFatalFailure()) return;
  GetParam().run(*this);
  ASSERT_TRUE(transcriber_->wait_for_notes_jobs());

  const Files after = files();
  for (const auto& [path, bytes] : before) {
    if (GetParam().copy_changes && in_copy(path)) continue;
    auto now = after.find(path);
    ASSERT_NE(now, after.end()) << path << " is gone";
    EXPECT_EQ(now->second, bytes) << path;
  }
  if (!GetParam().adds_files) {
    for (const auto& [path, bytes] : after) EXPECT_TRUE(before.contains(path)) << path << " was written";
  }
  EXPECT_THAT(read_text(original_note), HasSubstr(kOwnWords));
  auto note = vault::find_vault_note(store_, kOriginal);
  ASSERT_TRUE(note && *note);
  EXPECT_EQ(**note, original_note);
}

INSTANTIATE_TEST_SUITE_P(
    Jobs, CopiedRecordJobs,
    ::testing::Values(
        CopyCase{"retry_transcription_of_the_copy",
                 [](CopiedRecord& t) {
                   auto result = t.await(t.transcriber_->retry_local_transcription(kCopy));
                   ASSERT_FALSE(result);
                   EXPECT_EQ(result.error(), "retry transcription: " + t.shared_text("nothing was transcribed"));
                 }},
        CopyCase{"retry_notes_of_the_copy",
                 [](CopiedRecord& t) {
                   auto result = t.await(t.transcriber_->retry_local_notes(kCopy));
                   ASSERT_FALSE(result);
                   EXPECT_EQ(result.error(), "retry notes: " + t.shared_text("nothing was changed"));
                 }},
        // Both records name the attachment; which one is the copy cannot be told, so the
        // original is refused alike (as its rename is).
        CopyCase{"retry_transcription_of_the_original",
                 [](CopiedRecord& t) {
                   auto result = t.await(t.transcriber_->retry_local_transcription(kOriginal));
                   ASSERT_FALSE(result);
                   EXPECT_EQ(result.error(), "retry transcription: " + t.shared_text("nothing was transcribed"));
                 }},
        CopyCase{"retry_notes_of_the_original",
                 [](CopiedRecord& t) {
                   auto result = t.await(t.transcriber_->retry_local_notes(kOriginal));
                   ASSERT_FALSE(result);
                   EXPECT_EQ(result.error(), "retry notes: " + t.shared_text("nothing was changed"));
                 }},
        // The notes job itself (started for the copy by a finalize or an append) writes no
        // note and records its failure in the copy's record alone.
        CopyCase{"notes_job_of_the_copy",
                 [](CopiedRecord& t) {
                   t.await(t.transcriber_->generate_notes(t.folder_of(kCopy), t.models(), t.meta_of(kCopy)));
                   EXPECT_EQ(t.meta_of(kCopy).notes_error, t.shared_text("no note was written"));
                 },
                 true},
        // A finalize of the copy's second would rewrite the audio the copy names: it gets a
        // name of its own.
        CopyCase{"finalize_in_the_copys_second",
                 [](CopiedRecord& t) {
                   auto audio = testing::mp3_of_seconds(2, 0x33);
                   auto done = t.finalize(audio, "Second", kCopyStart, 60, std::nullopt, true);
                   ASSERT_TRUE(done) << done.error();
                   EXPECT_EQ(done->id, kCopy);
                   auto meta = t.meta_of(kCopy);
                   ASSERT_TRUE(meta.audio_file);
                   EXPECT_NE(*meta.audio_file, t.shared);
                   EXPECT_EQ(t.bytes_of(t.attachment(*meta.audio_file)), audio);
                 },
                 true, true},
        // A clip for the copy would be joined to the other recording's audio: it becomes a
        // recording of its own.
        CopyCase{"clip_appended_to_the_copy",
                 [](CopiedRecord& t) {
                   auto clip = testing::mp3_of_seconds(1, 0x44);
                   auto done = t.finalize(clip, "Clip", "2024-05-01T14:03:00Z", 30, std::string(kCopy));
                   ASSERT_TRUE(done) << done.error();
                   EXPECT_EQ(done->id, "2024-05-01T14-03-00Z");
                   auto meta = t.meta_of("2024-05-01T14-03-00Z");
                   ASSERT_TRUE(meta.audio_file);
                   EXPECT_EQ(t.bytes_of(t.attachment(*meta.audio_file)), clip);
                 },
                 false, true}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vorn::transcribe
