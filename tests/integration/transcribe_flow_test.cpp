// A local recording's main road with real encoder output: MP3 files made by sox and lame
// (ID3 tag, encoder info frame), finalized into the vault, transcribed by the stand-in
// companion, given notes and a title, then extended by a clip inside the append window.
#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/storage/draft.h"
#include "src/vault/library_commands.h"
#include "src/vault/notes.h"
#include "tests/support/missing_tool.h"
#include "tests/unit/transcribe/transcribe_fixture.h"

namespace vorn::transcribe {
namespace {

using storage::RecordingStatus;
using ::testing::HasSubstr;

class LocalRecordingRoad : public testing::TranscriberTest {
 protected:
  // `seconds` of a tone as a 128 kbit/s MP3 with an ID3 tag.
  std::vector<uint8_t> encoded(double seconds, int hz) {
    fs::path wav = root() / "tone.wav", mp3 = root() / "tone.mp3";
    std::string command = "sox -n -r 44100 -c 1 " + wav.string() + " synth " + std::to_string(seconds) + " sine " +
                          std::to_string(hz) + " && lame --quiet -b 128 --tt fixture " + wav.string() + " " +
                          mp3.string();
    if (std::system(command.c_str()) != 0) return {};
    return bytes_of(mp3);
  }
};

TEST_F(LocalRecordingRoad, FromFinalizeToNotesAndAnAppendedClip) {
  auto first = encoded(6, 440);
  if (first.empty()) VORN_SKIP_FOR_MISSING_TOOL("sox and lame are needed to make the fixture");
  auto reply = finalize_with_notes(first, "Weekly sync", "2024-05-01T10:30:00Z", 6);
  ASSERT_TRUE(reply) << reply.error();
  const std::string id = reply->id;
  auto meta = meta_of(id);
  EXPECT_EQ(meta.status, RecordingStatus::kDone);
  // The stand-in read the audio's real length from its frames (the encoder adds padding).
  auto segments = segments_of(id);
  ASSERT_EQ(segments.segments.size(), 4u);
  EXPECT_NEAR(segments.segments.back().end, 6.0, 0.15);
  EXPECT_TRUE(meta.notes_written);
  EXPECT_EQ(meta.title, "Welcome to the quarterly budget review");
  auto status = vault::local_recording_status(store_, id);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->notes_status, storage::NotesStatus::kReady);

  // A clip two minutes after the end (6 s) joins the recording.
  auto clip = encoded(3, 660);
  auto appended = finalize_with_notes(clip, "Weekly sync (cont.)", "2024-05-01T10:32:06Z", 3);
  ASSERT_TRUE(appended) << appended.error();
  EXPECT_EQ(appended->id, id);
  auto merged = meta_of(id);
  EXPECT_EQ(merged.duration_seconds, 9u);
  EXPECT_EQ(merged.participants.size(), 4u);
  auto joined = segments_of(id);
  ASSERT_EQ(joined.segments.size(), 8u);
  // Where the clip's audio begins: after the first recording's 6 s and its encoder's padding.
  EXPECT_NEAR(joined.segments[4].start, storage::frames_playing_seconds(first), 1e-9);
  EXPECT_NEAR(joined.segments[4].start, 6.0, 0.15);
  EXPECT_EQ(joined.segments[4].speaker, 2u);
  std::vector<uint8_t> both = first;
  both.insert(both.end(), clip.begin(), clip.end());
  EXPECT_EQ(bytes_of(attachment(*merged.audio_file)), both);
  // The clip's speakers keep their labels under new numbers.
  EXPECT_THAT(read_text(folder_of(id) / "transcript.md"), HasSubstr("**Speaker 1** [00:00:06]\nWelcome"));
  auto notes = vault::index_vault_notes(store_);
  ASSERT_TRUE(notes);
  EXPECT_EQ((*notes)->size(), 1u);
  // The joined file is read whole by the next transcription: 9 s of frames.
  ASSERT_TRUE(await(transcriber_->retry_local_transcription(id)));
  EXPECT_NEAR(segments_of(id).segments.back().end, 9.0, 0.2);
}

}  // namespace
}  // namespace vorn::transcribe
