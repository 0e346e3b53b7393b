// The microphone's capture before the recorder page, against the scripted microphone.
#include "src/mic_capture/lead_in.h"

#include <atomic>

#include <gtest/gtest.h>

#include "src/audio/fake/fake_microphone.h"
#include "src/core/runtime.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"

namespace vorn::mic_capture {
namespace {

using namespace std::chrono_literals;
using testing_tools::eventually;

class LeadInTest : public testing::Test {
 protected:
  MicrophoneLeadIn::Options options() {
    MicrophoneLeadIn::Options o;
    o.format.sample_rate = 1000;  // a sample a millisecond keeps the stamps readable
    // The clock is an atomic of the fixture, because the capture can read it on its own thread
    // while a test sets it.
    o.now_ms = [this] { return now_ms_.load(); };
    return o;
  }
  // Hands the stream a block and waits until the capture has kept it.
  void hear(std::vector<int16_t> samples) {
    // The wait ties a block to the clock's value at that moment: a test sets `now_ms_` first, then
    // calls this, and may move the clock again once it returns.
    microphone_->push(std::move(samples));
    ASSERT_TRUE(eventually([&] { return microphone_->all_used(); }));
  }

  // Tests make their `MicrophoneLeadIn` as a local, so it is destroyed before the runtime, the
  // microphone and the clock it uses.
  Runtime runtime_{Runtime::Options{1, 1}};
  std::shared_ptr<audio::FakeMicrophoneSource> microphone_ = std::make_shared<audio::FakeMicrophoneSource>();
  std::atomic<int64_t> now_ms_{1'000'000};
  testing_tools::LogCapture log_;
};

TEST_F(LeadInTest, HandsOverWhatItHeardInOrderStampedFromItsFirstSample) {
  MicrophoneLeadIn lead_in(microphone_, runtime_.tasks(), options());
  lead_in.start();
  // The stream is opened by a task on the runtime, so a test waits for it rather than counting on
  // it when `start` returns.
  ASSERT_TRUE(eventually([&] { return microphone_->streams_alive() == 1; }));
  EXPECT_EQ(microphone_->format().sample_rate, 1000u);
  now_ms_ = 1'000'250;
  hear({1, 2, 3, 4, 5});
  // The later block must not move the stamp: the start is worked out from the first read alone,
  // 1,000,250 less its 5 ms.
  now_ms_ = 1'000'300;
  hear({6, 7});

  std::optional<LeadIn> heard = lead_in.take();
  ASSERT_TRUE(heard);
  EXPECT_EQ(heard->samples, (std::vector<int16_t>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(heard->sample_rate, 1000u);
  // Five samples at 1 kHz had been heard when the first read brought them at 1,000,250.
  EXPECT_EQ(heard->started_at_ms, 1'000'245);
  EXPECT_FALSE(lead_in.capturing());
  EXPECT_TRUE(eventually([&] { return microphone_->streams_alive() == 0; }));
  EXPECT_FALSE(lead_in.take()) << "taken once only";
}

TEST_F(LeadInTest, NothingToTakeWithoutAStartOrWithoutSound) {
  MicrophoneLeadIn lead_in(microphone_, runtime_.tasks(), options());
  EXPECT_FALSE(lead_in.take());
  lead_in.start();
  ASSERT_TRUE(eventually([&] { return microphone_->streams_alive() == 1; }));
  // Taking ends the capture even when nothing was heard, so the stream has to close although the
  // result is empty.
  EXPECT_FALSE(lead_in.take());
  EXPECT_TRUE(eventually([&] { return microphone_->streams_alive() == 0; }));
}

TEST_F(LeadInTest, AMicrophoneThatDoesNotOpenLeavesNothingAndSaysWhy) {
  microphone_->fail_open("No such entity");
  MicrophoneLeadIn lead_in(microphone_, runtime_.tasks(), options());
  lead_in.start();
  EXPECT_TRUE(eventually([&] { return !log_.lines().empty(); }));
  EXPECT_FALSE(lead_in.take());
  // Exactly one line: the take that finds nothing must not add a second report of the same
  // failure.
  ASSERT_EQ(log_.lines().size(), 1u);
  EXPECT_NE(log_.lines()[0].find("No such entity"), std::string::npos) << log_.lines()[0];
}

TEST_F(LeadInTest, AStreamThatBreaksKeepsWhatCameBefore) {
  MicrophoneLeadIn lead_in(microphone_, runtime_.tasks(), options());
  lead_in.start();
  hear({9, 9});
  microphone_->break_stream("Connection terminated");
  // The stream is gone before the take, so the samples must outlive it in the capture.
  EXPECT_TRUE(eventually([&] { return microphone_->streams_alive() == 0; }));
  std::optional<LeadIn> heard = lead_in.take();
  ASSERT_TRUE(heard);
  EXPECT_EQ(heard->samples, (std::vector<int16_t>{9, 9}));
  EXPECT_NE(log_.lines().at(0).find("Connection terminated"), std::string::npos);
}

TEST_F(LeadInTest, ANewStartDropsTheCaptureNobodyTook) {
  MicrophoneLeadIn lead_in(microphone_, runtime_.tasks(), options());
  lead_in.start();
  hear({1, 1, 1});
  lead_in.start();
  // Two opens with one stream alive mean that the old stream has closed and the new one is up.
  // Without this wait the next block could go to the capture being dropped.
  ASSERT_TRUE(eventually([&] { return microphone_->opens() == 2 && microphone_->streams_alive() == 1; }));
  hear({2, 2});
  std::optional<LeadIn> heard = lead_in.take();
  ASSERT_TRUE(heard);
  EXPECT_EQ(heard->samples, (std::vector<int16_t>{2, 2}));
}

TEST_F(LeadInTest, ACaptureNobodyTakesEndsAtItsLimitAndKeepsNothing) {
  MicrophoneLeadIn::Options o = options();
  o.limit = 5000ms;
  MicrophoneLeadIn lead_in(microphone_, runtime_.tasks(), o);
  lead_in.start();
  hear({1, 2, 3});
  // The clock now stands exactly 5000 ms after the start, which already counts as the limit.
  now_ms_ += 5000;
  // The read that finds the limit passed is the capture's last.
  microphone_->push({4});
  EXPECT_TRUE(eventually([&] { return microphone_->streams_alive() == 0; }));
  // The three samples heard in time are dropped as well, unlike after a broken stream, where they
  // are kept.
  EXPECT_FALSE(lead_in.take());
  EXPECT_FALSE(log_.lines().empty());
}

TEST_F(LeadInTest, ADiscardEndsTheCaptureAndDropsItsSound) {
  MicrophoneLeadIn lead_in(microphone_, runtime_.tasks(), options());
  lead_in.start();
  hear({5, 5});
  lead_in.discard();
  // The capture counts as over as soon as `discard` returns, while the stream may take a little
  // longer to close and is waited for.
  EXPECT_FALSE(lead_in.capturing());
  EXPECT_TRUE(eventually([&] { return microphone_->streams_alive() == 0; }));
  EXPECT_FALSE(lead_in.take());
}

}  // namespace
}  // namespace vorn::mic_capture
