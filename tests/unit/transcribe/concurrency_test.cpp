// Changes of one recording that run at the same time: finalizes of one second, retries,
// renames and notes jobs. Whatever order their steps take, the recording keeps one copy of
// its audio under the name its record gives, and no companion loses the file it reads.
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/vault/library_commands.h"
#include "tests/support/eventually.h"
#include "tests/unit/transcribe/consistency.h"
#include "tests/unit/transcribe/transcribe_fixture.h"

namespace vorn::transcribe {
namespace {

using storage::RecordingStatus;
using ::testing::IsEmpty;
using testing::TranscriberTest;

constexpr const char* kStart = "2024-05-01T10:30:00Z";
constexpr const char* kId = "2024-05-01T10-30-00Z";

class OneRecording : public TranscriberTest {
 protected:
  std::vector<std::string> problems() { return testing::vault_problems(vault()); }
  std::size_t attachments() {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(vault() / "Attachments"))
      count += !entry.path().filename().string().starts_with(".");
    return count;
  }
};

TEST_F(OneRecording, TwelveFinalizesOfOneSecondAllSucceed) {
  std::vector<std::future<Result<LocalTranscriptionResult>>> runs;
  for (uint8_t i = 0; i < 12; ++i) {
    runs.push_back(std::async(std::launch::async, [this, i] {
      return finalize(testing::mp3_of_seconds(2, static_cast<uint8_t>(0x10 + i)), "Same second", kStart, 2,
                      std::nullopt, true);
    }));
  }
  for (auto& run : runs) {
    auto result = run.get();
    EXPECT_TRUE(result) << result.error();
  }
  ASSERT_TRUE(transcriber_->wait_for_notes_jobs());
  EXPECT_THAT(problems(), IsEmpty());
  EXPECT_EQ(attachments(), 1u);
  EXPECT_EQ(meta_of(kId).status, RecordingStatus::kDone);
}

TEST_F(OneRecording, ARenameWhileTheCompanionReadsTheAudioLeavesItTheFile) {
  ASSERT_TRUE(finalize_with_notes(testing::mp3_of_seconds(2, 0x11), "First", kStart, 2, std::nullopt, true));
  fs::path gate = root() / "gate";
  plan({{"transcribe", {{"waitFor", gate.string()}}}});
  auto again = testing::mp3_of_seconds(3, 0x22);
  // The same second again: the stored attachment is rewritten and transcribed.
  auto rewrite =
      std::async(std::launch::async, [&] { return finalize(again, "First", kStart, 3, std::nullopt, true); });
  ASSERT_TRUE(testing::wait_for_file(gate.string() + ".waiting"));
  ASSERT_TRUE(vault::rename_local_recording(store_, kId, "Renamed meanwhile"));
  write_text(gate, "open");
  auto result = rewrite.get();
  ASSERT_TRUE(result) << result.error();
  ASSERT_TRUE(transcriber_->wait_for_notes_jobs());

  auto meta = meta_of(kId);
  EXPECT_EQ(meta.status, RecordingStatus::kDone);
  ASSERT_TRUE(meta.audio_file);
  EXPECT_TRUE(bytes_of(attachment(*meta.audio_file)) == again);
  EXPECT_THAT(problems(), IsEmpty());
}

TEST_F(OneRecording, ARenameNeverWaitsForANotesRun) {
  ASSERT_TRUE(finalize_with_notes(testing::mp3_of_seconds(2), "First", kStart, 2, std::nullopt, true));
  fs::path gate = root() / "gate";
  plan({{"notes", {{"waitFor", gate.string()}}}});
  ASSERT_TRUE(await(transcriber_->retry_local_notes(kId)));
  ASSERT_TRUE(testing::wait_for_file(gate.string() + ".waiting"));
  // The notes companion is still waiting for its gate: the rename goes through now.
  auto renamed = std::async(std::launch::async, [&] { return vault::rename_local_recording(store_, kId, "By hand"); });
  // The gate opens only after this wait: a rename that waits for the run never comes back.
  ASSERT_EQ(renamed.wait_for(testing_tools::kEventuallyBound), std::future_status::ready) << "the rename waited";
  EXPECT_TRUE(renamed.get());
  write_text(gate, "open");
  ASSERT_TRUE(transcriber_->wait_for_notes_jobs());
  EXPECT_EQ(meta_of(kId).title, "By hand");
  EXPECT_THAT(problems(), IsEmpty());
}

TEST_F(OneRecording, RetriesRenamesAndNotesRetriesTogetherKeepOneCopy) {
  ASSERT_TRUE(finalize_with_notes(testing::mp3_of_seconds(2), "First", kStart, 2, std::nullopt, true));
  for (int round = 0; round < 6; ++round) {
    auto retry = std::async(std::launch::async, [&] { return await(transcriber_->retry_local_transcription(kId)); });
    auto rename = std::async(std::launch::async, [&, round] {
      return vault::rename_local_recording(store_, kId, "Round " + std::to_string(round));
    });
    auto notes = std::async(std::launch::async, [&] { return await(transcriber_->retry_local_notes(kId)); });
    auto retried = retry.get();
    EXPECT_TRUE(retried) << retried.error();
    EXPECT_TRUE(rename.get());
    (void)notes.get();  // may find no transcript while the retry rewrites it
    ASSERT_TRUE(transcriber_->wait_for_notes_jobs());
    EXPECT_THAT(problems(), IsEmpty()) << "round " << round;
    EXPECT_EQ(attachments(), 1u) << "round " << round;
  }
}

}  // namespace
}  // namespace vorn::transcribe
