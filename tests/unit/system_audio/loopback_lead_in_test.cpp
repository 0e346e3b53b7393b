// The system sound as the recording's capture reads it: the loopback read as the microphone is,
// against the scripted loopback source.
#include "src/system_audio/loopback_lead_in_source.h"

#include <gtest/gtest.h>

#include "src/audio/fake/fake_audio.h"
#include "src/core/runtime.h"
#include "src/mic_capture/recording_capture.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"

namespace vorn::system_audio {
namespace {

using audio::FakeLoopbackSource;
using audio::FakePacket;
using audio::LoopbackStep;
using testing_tools::eventually;

class LoopbackLeadInTest : public testing::Test {
 protected:
  // A capture of the system sound alone, on a clock that stands still.
  std::unique_ptr<mic_capture::RecordingCapture> make() {
    mic_capture::RecordingCapture::Options o;
    o.system = {kStreamedSampleRate, 640};
    o.now_ms = [] { return int64_t{1'000'000}; };
    auto capture = std::make_unique<mic_capture::RecordingCapture>(
        nullptr, std::make_shared<LoopbackLeadInSource>(loopback_), runtime_.tasks(), o);
    mic_capture::RecordingCapture::Listener listener;
    listener.audio = [this](mic_capture::Source, uint64_t, const std::vector<int16_t>& samples) {
      std::lock_guard lock(mutex_);
      fed_.insert(fed_.end(), samples.begin(), samples.end());
    };
    capture->set_listener(std::move(listener));
    return capture;
  }

  Runtime runtime_{Runtime::Options{1, 1}};
  std::shared_ptr<FakeLoopbackSource> loopback_ = std::make_shared<FakeLoopbackSource>();
  std::mutex mutex_;
  std::vector<int16_t> fed_;  // guarded by mutex_
  testing_tools::LogCapture log_;
};

// The samples the page would have been sent for the same packets: both channels' mean, every
// third 48 kHz frame, as signed 16-bit values; carried over from packet to packet.
TEST_F(LoopbackLeadInTest, FeedsTheOutputAsTheCaptureStreamsItToThePage) {
  auto capture = make();
  auto attached = capture->attach_or_start({.microphone = false, .system = true});
  ASSERT_TRUE(attached) << attached.error();
  EXPECT_EQ(loopback_->record().format->sample_rate, 48000u);
  loopback_->push(FakePacket::stereo({{0.5f, 0.5f}, {0, 0}, {0, 0}, {-0.5f, -0.5f}, {0, 0}}));
  loopback_->push(FakePacket::stereo({{0, 0}, {1.0f, 0}, {0, 0}, {0, 0}}));
  ASSERT_TRUE(eventually([&] { return loopback_->record().queued == 0 && loopback_->record().releases == 2; }));

  EXPECT_EQ(capture->stop().system, 3u);
  {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(fed_, (std::vector<int16_t>{16383, -16384, 16383}));
  }
  EXPECT_TRUE(eventually([&] { return loopback_->record().streams_alive == 0; }));
  EXPECT_EQ(loopback_->record().stops, 1);
}

TEST_F(LoopbackLeadInTest, AnOutputThatCannotBeFoundFailsTheStartAndSaysWhy) {
  loopback_->fail_next(LoopbackStep::kFindDefaultOutput, "no such sink");
  auto capture = make();
  auto attached = capture->attach_or_start({.microphone = false, .system = true});
  ASSERT_FALSE(attached);
  EXPECT_EQ(attached.error(), "Could not record the system sound: no such sink");
  EXPECT_FALSE(capture->running());
}

}  // namespace
}  // namespace vorn::system_audio
