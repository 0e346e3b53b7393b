// The system sound's capture before the recorder page: the loopback read as the lead-in reads
// the microphone, against the scripted loopback source.
#include "src/system_audio/loopback_lead_in_source.h"

#include <gtest/gtest.h>

#include "src/audio/fake/fake_audio.h"
#include "src/core/runtime.h"
#include "src/mic_capture/lead_in.h"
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
  mic_capture::MicrophoneLeadIn::Options options() {
    mic_capture::MicrophoneLeadIn::Options o;
    o.format.sample_rate = kStreamedSampleRate;
    o.source_name = "the system sound";
    return o;
  }

  Runtime runtime_{Runtime::Options{1, 1}};
  std::shared_ptr<FakeLoopbackSource> loopback_ = std::make_shared<FakeLoopbackSource>();
  testing_tools::LogCapture log_;
};

// The samples the page would have been sent for the same packets: both channels' mean, every
// third 48 kHz frame, as signed 16-bit values; carried over from packet to packet.
TEST_F(LoopbackLeadInTest, HandsOverTheOutputAsTheCaptureStreamsItToThePage) {
  mic_capture::MicrophoneLeadIn lead_in(std::make_shared<LoopbackLeadInSource>(loopback_), runtime_.tasks(), options());
  lead_in.start();
  ASSERT_TRUE(eventually([&] { return loopback_->record().starts == 1; }));
  EXPECT_EQ(loopback_->record().format->sample_rate, 48000u);
  loopback_->push(FakePacket::stereo({{0.5f, 0.5f}, {0, 0}, {0, 0}, {-0.5f, -0.5f}, {0, 0}}));
  loopback_->push(FakePacket::stereo({{0, 0}, {1.0f, 0}, {0, 0}, {0, 0}}));
  ASSERT_TRUE(eventually([&] { return loopback_->record().queued == 0 && loopback_->record().releases == 2; }));

  std::optional<mic_capture::LeadIn> heard = lead_in.take();
  ASSERT_TRUE(heard);
  EXPECT_EQ(heard->sample_rate, kStreamedSampleRate);
  EXPECT_EQ(heard->samples, (std::vector<int16_t>{16383, -16384, 16383}));
  EXPECT_TRUE(eventually([&] { return loopback_->record().streams_alive == 0; }));
  EXPECT_EQ(loopback_->record().stops, 1);
}

TEST_F(LoopbackLeadInTest, AnOutputThatCannotBeFoundHoldsNothingAndSaysWhy) {
  loopback_->fail_next(LoopbackStep::kFindDefaultOutput, "no such sink");
  mic_capture::MicrophoneLeadIn lead_in(std::make_shared<LoopbackLeadInSource>(loopback_), runtime_.tasks(), options());
  lead_in.start();
  ASSERT_TRUE(eventually([&] { return !log_.lines().empty(); }));
  EXPECT_NE(log_.lines()[0].find("could not open the system sound before the recorder page: no such sink"),
            std::string::npos)
      << log_.lines()[0];
  EXPECT_FALSE(lead_in.take());
}

}  // namespace
}  // namespace vorn::system_audio
