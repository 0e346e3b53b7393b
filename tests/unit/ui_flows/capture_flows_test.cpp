// The recording's capture as the windows and the quit drive it: a start while the last recording
// still saves, and the sound kept when no recorder page ever came up.
#include "src/ui_flows/capture_flows.h"

#include "src/audio/fake/fake_microphone.h"
#include "src/mic_capture/mp3_encoder.h"
#include "src/mic_capture/recording_capture.h"
#include "src/recording_state/recording_state.h"
#include "src/storage/draft.h"
#include "src/ui_flows/windows.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"
#include "tests/unit/commands/shell_fixture.h"

namespace vorn::ui_flows {
namespace {

namespace fs = std::filesystem;
using testing_tools::eventually;

// The MPEG-1 Layer III frames of `mp3`, each header's mode, checked to follow one another.
struct Frames {
  size_t count = 0;
  std::set<int> modes;  // 0 stereo, 1 joint stereo, 3 mono
  bool whole = true;
};
Frames frames_of(const std::vector<uint8_t>& mp3) {
  static constexpr int kKbps[] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
  Frames out;
  size_t at = 0;
  while (at + 4 <= mp3.size()) {
    if (mp3[at] != 0xff || (mp3[at + 1] & 0xfe) != 0xfa) return out.whole = false, out;
    const int kbps = kKbps[mp3[at + 2] >> 4];
    const int padding = (mp3[at + 2] >> 1) & 1;
    if (kbps != 128 || ((mp3[at + 2] >> 2) & 3) != 0) return out.whole = false, out;
    out.modes.insert(mp3[at + 3] >> 6);
    at += 144 * 128000 / 44100 + padding;
    ++out.count;
  }
  out.whole = at == mp3.size();
  return out;
}

TEST(RecordingMp3, IsThePagesStreamPlainStereoOrMonoWithoutTagOrInformationFrame) {
  std::vector<int16_t> left(44100), right(44100);
  for (size_t i = 0; i < left.size(); ++i) {
    left[i] = int16_t(8000 * std::sin(2 * M_PI * 440 * double(i) / 44100));
    right[i] = int16_t(8000 * std::sin(2 * M_PI * 1000 * double(i) / 44100));
  }
  auto stereo = mic_capture::encode_recording_mp3(left, right);
  ASSERT_TRUE(stereo) << stereo.error();
  Frames two = frames_of(*stereo);
  EXPECT_TRUE(two.whole) << "every byte a 128 kbit/s frame: no tag, no information frame";
  EXPECT_EQ(two.modes, std::set<int>{0}) << "plain stereo, the channels coded apart";
  // A second's frames, with the encoder's delay and its flush.
  EXPECT_GE(two.count, 39u);
  EXPECT_LE(two.count, 41u);
  auto mono = mic_capture::encode_recording_mp3(left, {});
  ASSERT_TRUE(mono) << mono.error();
  EXPECT_EQ(frames_of(*mono).modes, std::set<int>{3});
  EXPECT_FALSE(mic_capture::encode_recording_mp3(left, std::vector<int16_t>(10)));
}

class CaptureFlows : public testing::ShellFixture {
 protected:
  void SetUp() override {
    ShellFixture::SetUp();
    ServiceParts parts = testing::test_service_parts();
    parts.microphone = microphone_;
    build_shell_services(std::move(parts));
    serve_commands();
    set_setting("backend", "local");
    set_setting("recordSystemAudioEnabled", false);
    mark_models_ready();
  }
  fs::path drafts() { return dir_ / "root" / "drafts"; }

  std::shared_ptr<audio::FakeMicrophoneSource> microphone_ = std::make_shared<audio::FakeMicrophoneSource>();
  testing_tools::LogCapture log_;
};

// A quit while the recorder's page still loads: the back end keeps what it heard as the page
// would have, a draft the next start turns into a recording.
TEST_F(CaptureFlows, WhatNoPageTookIsKeptAsADraftOfTheRecording) {
  ASSERT_EQ(call("start_recording_window", Json::object()).kind, ReplyValue::Kind::kJson);
  ASSERT_TRUE(eventually([&] { return microphone_->streams_alive() == 1; }));
  for (int i = 0; i < 100; ++i) microphone_->push(std::vector<int16_t>(882, int16_t(1000 * (i % 7))));
  ASSERT_TRUE(eventually([&] { return microphone_->all_used(); }));
  services_->recording_capture->stop();
  EXPECT_FALSE(services_->recording_capture->page_attached());

  ASSERT_TRUE(keep_sound_no_page_took(*services_, "local"));
  std::vector<fs::path> audio;
  for (const auto& entry : fs::directory_iterator(drafts()))
    if (entry.path().extension() == ".mp3") audio.push_back(entry.path());
  ASSERT_EQ(audio.size(), 1u);
  auto bytes = storage::read_draft_file(audio[0], storage::kMaxDraftBytes);
  ASSERT_TRUE(bytes) << bytes.error();
  Frames frames = frames_of(*bytes);
  EXPECT_TRUE(frames.whole);
  EXPECT_EQ(frames.modes, std::set<int>{3}) << "the microphone alone: mono, as the page records it";
  // About 2 s of sound (the clock stood still, so nothing before the first sample).
  EXPECT_NEAR(double(frames.count) * 1152 / 44100, 2.0, 0.1);
  fs::path record = audio[0];
  record.replace_extension(".json");
  ASSERT_TRUE(fs::exists(record));
  std::ifstream in(record);
  Json stored = Json::parse(in);
  EXPECT_EQ(stored["backend"], "local");
  EXPECT_EQ(stored["startedAt"], stored["recordingStartedAt"]);
  EXPECT_TRUE(stored["title"].get<std::string>().find(" @ ") != std::string::npos) << stored.dump();
}

// A Start right after a Stop: the new recording's sound is taken from the click on, its window
// follows once the last one's page has handed its audio over (here no page comes: the back end
// keeps what the last capture heard once its page is given up on).
TEST_F(CaptureFlows, AStartRightAfterAStopBeginsTheNextRecordingAtTheClick) {
  ASSERT_EQ(call("start_recording_window", Json::object()).kind, ReplyValue::Kind::kJson);
  ASSERT_TRUE(eventually([&] { return microphone_->opens() == 1; }));
  const std::optional<uint64_t> first = services_->recording_capture->current_id();
  services_->recording_capture->stop();
  ASSERT_EQ(call("start_recording_window", Json::object()).kind, ReplyValue::Kind::kJson);
  const std::optional<uint64_t> second = services_->recording_capture->current_id();
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second) << "the next capture began at the click";
  EXPECT_TRUE(services_->recording_capture->running());
  EXPECT_TRUE(services_->recording_capture->waits_for_its_page(*first)) << "the last capture waits for its page";
  ASSERT_TRUE(pump_until([&] {
    clock_->advance(std::chrono::milliseconds(100));
    return !services_->recording->successor_pending();
  }));
  EXPECT_FALSE(services_->recording_capture->waits_for_its_page(*first)) << "given up on, it is let go";
  EXPECT_NE(app_->get_window("waveform"), nullptr);
  EXPECT_TRUE(services_->recording_capture->running()) << "the old window's going left the new capture alone";
  EXPECT_EQ(services_->recording_capture->current_id(), second);
}

TEST(DefaultTitle, ReadsAsThePageWritesIt) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  using namespace std::chrono;
  EXPECT_EQ(default_recording_title(sys_days{2024y / May / 1} + 10h + 5min), "Wed May 1 @ 10:05AM");
  EXPECT_EQ(default_recording_title(sys_days{2024y / May / 1} + 14h), "Wed May 1 @ 2PM");
  EXPECT_EQ(default_recording_title(sys_days{2024y / May / 5} + 0h + 30min), "Sun May 5 @ 12:30AM");
}

}  // namespace
}  // namespace vorn::ui_flows
