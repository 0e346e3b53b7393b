// The local road from the finalize to the note through the real companion and the tiny
// models: the recording's transcript holds what was said by whom, and the notes model's
// title and note reach the vault.
#include <gmock/gmock.h>

#include "src/model_manager/model_lock.h"
#include "src/vault/notes.h"
#include "tests/unit/transcribe/transcribe_fixture.h"

namespace vorn::transcribe {
namespace {

using storage::RecordingStatus;
using ::testing::HasSubstr;

class RealCompanionRoad : public testing::TranscriberTest {
 protected:
  RealCompanionRoad() {
    SidecarOptions options;
    options.program = fs::path(VORN_BUILD_DIR) / "morva-stt";
    transcriber_ = std::make_unique<Transcriber>(store_, *runtime_, clock_, options);
    fs::copy(VORN_COMPANION_MODELS, models(), fs::copy_options::recursive);
  }

  // Two voices taking turns, as the recorder writes them (44.1 kHz stereo MP3).
  std::vector<uint8_t> two_voices() {
    const fs::path dir = root() / "sound";
    fs::create_directories(dir);
    const std::string line =
        "cd '" + dir.string() +
        "' && sox -n -r 44100 -c 2 -b 16 gap.wav trim 0 0.7 && sox -n -r 44100 -c 2 -b 16 low.wav synth 1.5 sine 300 "
        "vol 0.5 && sox -n -r 44100 -c 2 -b 16 high.wav synth 1.5 sine 2000 vol 0.5 && sox gap.wav low.wav gap.wav "
        "high.wav gap.wav voices.wav && lame --quiet -b 128 voices.wav voices.mp3";
    EXPECT_EQ(std::system(line.c_str()), 0) << line;
    return bytes_of(dir / "voices.mp3");
  }
};

TEST_F(RealCompanionRoad, FinalizeGivesTheTranscriptAndTheNote) {
  auto audio = two_voices();
  ASSERT_FALSE(audio.empty());
  auto reply = finalize_with_notes(audio, "Meeting", "2024-05-01T10:30:00Z", 5);
  ASSERT_TRUE(reply) << reply.error();
  const std::string id = "2024-05-01T10-30-00Z";
  auto meta = meta_of(id);
  EXPECT_EQ(meta.status, RecordingStatus::kDone) << meta.error.value_or("");
  EXPECT_EQ(meta.language, "und");
  EXPECT_EQ(meta.participants.size(), 2u);
  const auto segments = segments_of(id).segments;
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[0].speaker, 0u);
  EXPECT_EQ(segments[1].speaker, 1u);
  EXPECT_NEAR(segments[0].start, 0.7, 0.2);
  EXPECT_NEAR(segments[1].end, 4.4, 0.2);
  EXPECT_THAT(read_text(folder_of(id) / "transcript.md"), HasSubstr("hello from the tiny test model"));
  // The notes model's title replaced the default one; its note is the vault note's body.
  EXPECT_EQ(meta.title, "Tiny meeting");
  EXPECT_TRUE(meta.notes_written);
  EXPECT_FALSE(meta.notes_error) << *meta.notes_error;
  auto note = vault::read_vault_note_body(store_, id);
  ASSERT_TRUE(note && *note);
  EXPECT_THAT(**note, HasSubstr("- Decided: ship the tiny model."));
}

}  // namespace
}  // namespace vorn::transcribe
