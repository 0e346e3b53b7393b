// System-audio capture against real sound servers, the PulseAudio daemon and pipewire-pulse: a
// tone played into the default sink comes back as 16 kHz mono chunks at the tone's frequency.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "src/audio/pulse/pulse_audio.h"
#include "src/core/runtime.h"
#include "src/system_audio/system_audio_capture.h"
#include "tests/integration/audio_support.h"
#include "tests/support/eventually.h"

namespace vorn::system_audio {
namespace {

using namespace audio_test;

constexpr double kOutputRate = 16000;

class SystemCaptureTest : public testing::TestWithParam<SoundServer> {
 protected:
  void SetUp() override { VORN_REQUIRE_TEST_SERVER(server_environment_, GetParam()); }

  ServerEnvironment server_environment_;
  TempFolder folder_;
  ChunkRecorder chunks_;
  Runtime runtime_{Runtime::Options{1, 1}};
  SystemAudioCapture capture_{audio::make_pulse_loopback_source("vorn-test"), runtime_.tasks()};
};

bool capture_thread_exists() {
  auto names = thread_names();
  return std::find(names.begin(), names.end(), "vorn-wasapi-loo") != names.end();
}

// Whether the capture thread is gone, once joined: the kernel lists a thread that has ended a
// moment longer, so a join that returned may still see it. One that never ends stays listed.
bool capture_thread_gone() {
  return testing_tools::eventually([] { return !capture_thread_exists(); });
}

TEST_P(SystemCaptureTest, AToneComesBackAsSixteenKilohertzMonoAtItsFrequency) {
  auto tone = make_tone(folder_.path(), 1000, 2.0, 0.5);
  ASSERT_TRUE(capture_.start(chunks_.sink()));
  EXPECT_TRUE(capture_thread_exists());
  Child player(paplay_args(tone));
  ASSERT_EQ(player.wait(), 0) << "paplay failed";
  // The last blocks of the tone may still be on their way.
  size_t seen = chunks_.size();
  ASSERT_TRUE(chunks_.wait_for(seen + 10));
  ASSERT_TRUE(capture_.stop());

  for (const auto& event : chunks_.events()) EXPECT_EQ(event, "system-audio-data");
  auto span = loud_span(chunks_.samples(), 2000);
  const double measured = zero_crossing_hertz(span, kOutputRate);
  std::printf("tone: %zu samples at 16 kHz, %.2f Hz by zero crossings\n", span.size(), measured);
  // Two seconds of tone at 16 kHz; some of its edges may fall below the threshold.
  EXPECT_NEAR(static_cast<double>(span.size()), 2.0 * kOutputRate, 0.05 * 2.0 * kOutputRate);
  // Zero crossings count the tone's periods over the span: a stretch the server dropped under load
  // (seen on two busy cores under PipeWire: 979.5 and 989.5 Hz, 20-40 ms of 2 s) lowers the count
  // by its share. A wrong rate shows far beyond this (333 or 3000 Hz), as the powers below check.
  EXPECT_NEAR(measured, 1000.0, 30.0);
  const double at_tone = goertzel_power(span, 1000, kOutputRate);
  EXPECT_GT(at_tone, 100.0 * goertzel_power(span, 333.3, kOutputRate)) << "as if read at 48 kHz";
  EXPECT_GT(at_tone, 100.0 * goertzel_power(span, 3000, kOutputRate)) << "as if read at 48 kHz and sped up";
  // Both channels carry the tone at half scale: their average is the same tone.
  const auto peak = *std::max_element(span.begin(), span.end());
  EXPECT_NEAR(peak, 0.5 * 32767, 0.05 * 32767);
}

// The microphone's reader did not run for 0.7 s (a loaded machine): what the server kept meanwhile
// is not lost, and under PulseAudio the next read brings all of it, not one fragment, so that the
// capture takes the samples at their age and puts no silence in for the reader's stall.
// (pipewire-pulse hands such a backlog over in pieces, faster than real time.)
TEST_P(SystemCaptureTest, AMicrophoneReadAfterTheReaderStalledBringsWhatCameMeanwhile) {
  auto tone = make_tone(folder_.path(), 440, 3.0, 0.5);
  Child player(paplay_args(tone));  // the test sink's monitor, the default source, carries it
  auto opened = audio::make_pulse_microphone_source("vorn-test")->open({44100, 882});
  ASSERT_TRUE(opened) << opened.error();
  std::unique_ptr<audio::MicrophoneStream>& stream = *opened;
  std::vector<int16_t> running;
  ASSERT_TRUE(testing_tools::eventually(
      [&] { return stream->read(running, std::chrono::milliseconds(20)) && running.size() > 4410; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  std::vector<int16_t> first;
  ASSERT_TRUE(stream->read(first, std::chrono::milliseconds(20)));
  std::vector<int16_t> after = first;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
  while (std::chrono::steady_clock::now() < until) ASSERT_TRUE(stream->read(after, std::chrono::milliseconds(20)));
  std::printf("after a 0.7 s stall: %.3f s in the first read, %.3f s within 0.25 s\n", double(first.size()) / 44100,
              double(after.size()) / 44100);
  EXPECT_GE(after.size(), size_t(0.85 * 44100)) << "the stall's samples are lost";
  if (GetParam() == SoundServer::kPulseAudio) {
    EXPECT_GE(first.size(), size_t(0.6 * 44100)) << "the stall's samples are left for later reads";
  }
  EXPECT_EQ(player.wait(), 0);
}

TEST_P(SystemCaptureTest, ASecondStartFailsWhileOneRuns) {
  ASSERT_TRUE(capture_.start(chunks_.sink()));
  auto second = capture_.start(chunks_.sink());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "System audio capture already running");
  EXPECT_TRUE(capture_.stop());
}

TEST_P(SystemCaptureTest, StopEndsTheThreadAndNoChunkFollowsItsReply) {
  auto tone = make_tone(folder_.path(), 440, 2.0);
  ASSERT_TRUE(capture_.start(chunks_.sink()));
  Child player(paplay_args(tone));
  ASSERT_TRUE(chunks_.wait_for(20));
  ASSERT_TRUE(stop_system_audio_capture(capture_));
  const size_t at_stop = chunks_.size();
  EXPECT_TRUE(capture_thread_gone());
  EXPECT_FALSE(capture_.holds_thread());
  // The tone goes on playing into the sink; nothing more arrives.
  ASSERT_EQ(player.wait(), 0);
  EXPECT_EQ(chunks_.size(), at_stop);
  // And the next capture starts afresh.
  EXPECT_TRUE(capture_.start(chunks_.sink()));
  EXPECT_TRUE(capture_.stop());
}

TEST_P(SystemCaptureTest, StopsWhileNothingPlays) {
  ASSERT_TRUE(capture_.start(chunks_.sink()));
  // Nothing plays: the thread waits for data in bounded turns and still hears the stop.
  EXPECT_TRUE(capture_.stop());
  EXPECT_TRUE(capture_thread_gone());
}

INSTANTIATE_TEST_SUITE_P(Servers, SystemCaptureTest, testing::Values(SoundServer::kPulseAudio, SoundServer::kPipeWire),
                         server_case_name);

}  // namespace
}  // namespace vorn::system_audio
