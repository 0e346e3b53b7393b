// Without a sound server the PulseAudio implementation fails at once with the
// server's error text, and never starts a server of its own.
#include <stdlib.h>

#include <gtest/gtest.h>

#include "src/audio/pulse/pulse_audio.h"

namespace vorn::audio {
namespace {

class NoServerTest : public testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = getenv("PULSE_SERVER")) saved_ = old;
    setenv("PULSE_SERVER", "unix:/nonexistent/vorn-test/native", 1);
  }
  void TearDown() override {
    if (saved_) {
      setenv("PULSE_SERVER", saved_->c_str(), 1);
    } else {
      unsetenv("PULSE_SERVER");
    }
  }

  std::optional<std::string> saved_;
};

TEST_F(NoServerTest, LoopbackConnectFailsWithTheServersText) {
  auto stream = make_pulse_loopback_source("vorn-test")->connect();
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error(), "Connection refused");
}

TEST_F(NoServerTest, CaptureSessionsFailEachTimeAndTryAgain) {
  auto sessions = make_pulse_capture_sessions("vorn-test");
  for (int i = 0; i < 2; ++i) {
    auto listed = sessions->list();
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error(), "Connection refused");
  }
}

}  // namespace
}  // namespace vorn::audio
