// The first words of a recording in the real web view: what the microphone hears from the click
// on "Start Recording" on is in the recording, also while the recorder's page is still coming up
// (its web process starts and loads a second or more after the click, on a busy machine several):
// the back end captures from the click and feeds the page once it is up. build/vorn on the GTK host under Xvfb, with
// the recorder tests' desktop and tones; a tone of its own plays into the microphone, or into the system sound, from
// 0.3 s after the click.
#include "tests/integration/gtk_recorder_fixture.h"

namespace vorn::host::gtk_test {
namespace {

constexpr double kBurstHz = 1760;
constexpr double kBurstSeconds = 1.5;
constexpr double kBurstAfterClick = 0.3;
// Windows of 50 ms: 1760 Hz stands apart from the microphone's 440 Hz in each.
constexpr size_t kWindowFrames = kRate / 20;

class GtkFirstWords : public GtkRecorder {
 protected:
  // A tone of kBurstSeconds at an eighth of full scale into `sink` (the microphone's by default).
  void play_burst(Child& player, const std::string& sink = "mic_sink") {
    fs::path wav = dir_ / "burst.wav";
    if (!fs::exists(wav)) {
      ASSERT_TRUE(run(fmt::format("ffmpeg -v error -y -f lavfi -i 'aevalsrc=0.125*sin(2*PI*{}*t):s={}:d={}' {}",
                                  kBurstHz, kRate, kBurstSeconds, wav.string())));
    }
    ASSERT_TRUE(player.start({"paplay", "-s", server_, "--device=" + sink, wav.string()}, environment_with({}),
                             dir_ / "paplay-burst.log"));
  }

  // The 50 ms windows of one channel (0 the microphone's, 1 the system sound's) that hold the burst
  // at half its amplitude or more.
  static size_t burst_windows(const std::vector<int16_t>& pcm, int channel = 0) {
    size_t windows = 0;
    for (size_t first = 0; first + kWindowFrames <= pcm.size() / 2; first += kWindowFrames)
      if (window_amplitude(pcm, channel, kBurstHz, first, kWindowFrames) >= kToneAmplitude / 2) ++windows;
    return windows;
  }

  // Starts a recording from the tray, plays the burst into `sink` from kBurstAfterClick after the
  // click, stops once the page has handed over what followed it and answers the recording.
  void record_a_burst(const std::string& sink, std::vector<int16_t>& pcm) {
    std::optional<testing::TrayItem> tray = start_program();
    ASSERT_TRUE(tray) << log();
    // The program settles (its main page, the tray) before the start, as a user's has.
    let_run(3);
    int entry = tray_entry(*tray, "Start Recording");
    ASSERT_GE(entry, 0) << log();
    ASSERT_TRUE(testing::click_tray_entry(*tray, entry)) << log();
    let_run(kBurstAfterClick);
    Child burst;
    ASSERT_NO_FATAL_FAILURE(play_burst(burst, sink));
    ASSERT_TRUE(wait_until([&] { return draft_started_at().has_value(); })) << log();
    // The burst is over and the page has handed over what followed it.
    let_run(kBurstSeconds + 3);
    ASSERT_TRUE(click(*tray, "Stop Recording")) << log();
    ASSERT_NO_FATAL_FAILURE(await_recording(pcm));
  }
};

TEST_F(GtkFirstWords, ATonePlayedJustAfterTheClickIsInTheRecordingWhole) {
  std::vector<int16_t> pcm;
  ASSERT_NO_FATAL_FAILURE(record_a_burst("mic_sink", pcm));
  size_t heard = burst_windows(pcm);
  double kept = double(heard * kWindowFrames) / kRate;
  std::printf("the burst: %.2f s of %.2f s in the recording of %.2f s\n", kept, kBurstSeconds,
              double(pcm.size() / 2) / kRate);
  // Its onset and its end may each fall inside a window.
  EXPECT_GE(kept, kBurstSeconds - 0.1) << profiles(pcm) << "\n" << log();
  // Nothing of it twice: a join that doubled a stretch would hold more.
  EXPECT_LE(kept, kBurstSeconds + 0.05) << profiles(pcm);
}

// What the computer plays from the click on is kept as well, in the system sound's channel: the
// back end captures its output from the click too.
TEST_F(GtkFirstWords, ASoundPlayedJustAfterTheClickIsInTheSystemChannelWhole) {
  std::vector<int16_t> pcm;
  ASSERT_NO_FATAL_FAILURE(record_a_burst("system_sink", pcm));
  size_t heard = burst_windows(pcm, 1);
  double kept = double(heard * kWindowFrames) / kRate;
  std::printf("the system burst: %.2f s of %.2f s in the recording of %.2f s\n", kept, kBurstSeconds,
              double(pcm.size() / 2) / kRate);
  // Its onset and its end may each fall inside a window; there is no seam: one capture from the
  // click to the Stop.
  EXPECT_GE(kept, kBurstSeconds - 0.1) << profiles(pcm) << "\n" << log();
  EXPECT_LE(kept, kBurstSeconds + 0.05) << profiles(pcm);
  // Nor did it go to the microphone's side.
  EXPECT_EQ(burst_windows(pcm, 0), 0u) << profiles(pcm);
}

}  // namespace
}  // namespace vorn::host::gtk_test
