// The microphone monitor against real sound servers, the PulseAudio daemon and pipewire-pulse:
// another program that records from the default source is noticed, through the server's
// PulseAudio interface or PipeWire's own; this program's own streams are not. The monitor's
// cycles are run one by one, as its task runs them once a second.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <thread>

#include "src/audio/pulse/pulse_audio.h"
#include "src/core/runtime.h"
#include "src/mic_monitor/mic_monitor.h"
#include "src/system_audio/system_audio_capture.h"
#include "tests/integration/audio_support.h"
#include "tests/support/eventually.h"

namespace vorn::mic_monitor {
namespace {

using namespace audio_test;
using namespace std::chrono_literals;

class CountingMeetingStart final : public MeetingStartAction {
 public:
  void prompt_meeting_start(bool default_decision) override { decisions.push_back(default_decision); }
  std::vector<bool> decisions;  // the monitor's cycles run on the test thread
};

std::vector<std::string> parecord_args() { return {"parecord", "--raw", "/dev/null"}; }

// A module of the sound server's, loaded through pactl for the test's life.
class LoadedModule {
 public:
  explicit LoadedModule(const std::string& arguments) {
    index_ = command_output("pactl load-module " + arguments).value_or("");
  }
  ~LoadedModule() {
    if (!index_.empty()) command_output("pactl unload-module " + index_);
  }
  LoadedModule(const LoadedModule&) = delete;
  LoadedModule& operator=(const LoadedModule&) = delete;
  bool loaded() const { return !index_.empty(); }

 private:
  std::string index_;
};

class MicMonitorDaemonTest : public testing::TestWithParam<SoundServer> {
 protected:
  void SetUp() override {
    VORN_REQUIRE_TEST_SERVER(server_environment_, GetParam());
    // is_own_process stays unset: the real test of our own process tree.
    MicMonitorDeps deps{
        .sessions = SharedRef<audio::CaptureSessions>(sessions_),
        .recording = [this] { return recording_; },
        .auto_record_enabled = [] { return true; },
        .meeting_start = SharedRef<MeetingStartAction>(meeting_start_),
        .emit = [this](const std::string& event, json::Value) { events_.push_back(event); },
    };
    manager_ = std::make_shared<MicMonitorManager>(std::move(deps));
    monitor_.emplace(manager_);
  }

  // pw-record on the default source, into a file of the test's folder.
  std::vector<std::string> pw_record_args() { return {"pw-record", (folder_.path() / "pw-record.wav").string()}; }

  // Runs cycles as the task does; returns the actions.
  std::vector<DetectorAction> cycles(int n) {
    std::vector<DetectorAction> actions;
    for (int i = 0; i < n; ++i) {
      actions.push_back(monitor_->cycle());
      monitor_->tick();
    }
    return actions;
  }

  // Waits until the daemon lists (or no longer lists) a recording stream of `pid`.
  bool wait_listed(pid_t pid, bool listed) {
    // Waiting for another process to reach the daemon; not a timing of ours.
    return testing_tools::eventually([&] {
      auto all = sessions_->list();
      bool found = all && std::any_of(all->begin(), all->end(), [&](const auto& s) {
                     return s.process_id == static_cast<uint32_t>(pid) && s.active;
                   });
      return found == listed;
    });
  }

  // A foreign recorder noticed: the meeting-start action runs once, in the fourth cycle.
  void start_with_foreign_recorder(ForeignProcess& recorder) {
    ASSERT_GT(recorder.pid(), 0);
    ASSERT_TRUE(wait_listed(recorder.pid(), true)) << "the recorder never reached the server";
    auto actions = cycles(3);
    EXPECT_TRUE(meeting_start_->decisions.empty());
    EXPECT_EQ(cycles(1), std::vector<DetectorAction>{DetectorAction::kStart});
    EXPECT_EQ(meeting_start_->decisions, std::vector<bool>{true});
    cycles(3);
    EXPECT_EQ(meeting_start_->decisions.size(), 1u);
  }

  ServerEnvironment server_environment_;
  TempFolder folder_;
  std::shared_ptr<audio::CaptureSessions> sessions_ = audio::make_pulse_capture_sessions("vorn-test");
  std::shared_ptr<CountingMeetingStart> meeting_start_ = std::make_shared<CountingMeetingStart>();
  RecordingActivity recording_;
  std::vector<std::string> events_;
  std::shared_ptr<MicMonitorManager> manager_;
  std::optional<MicMonitor> monitor_;
};

TEST_P(MicMonitorDaemonTest, AParecordStreamRaisesTheMeetingPrompt) {
  ForeignProcess recorder(parecord_args());
  start_with_foreign_recorder(recorder);
}

// Programs that record through PipeWire's own interface, on pipewire-pulse only.
class PipeWireMicMonitorTest : public MicMonitorDaemonTest {
 protected:
  void SetUp() override {
    const char* runtime = std::getenv("VORN_TEST_PIPEWIRE_RUNTIME_DIR");
    if (runtime == nullptr || *runtime == '\0')
      VORN_SKIP_FOR_MISSING_TOOL("VORN_TEST_PIPEWIRE_RUNTIME_DIR is not set: pw-record cannot find PipeWire");
    MicMonitorDaemonTest::SetUp();
  }
};

// pw-record's stream names its program on its client only.
TEST_P(PipeWireMicMonitorTest, APwRecordStreamRaisesTheMeetingPrompt) {
  ForeignProcess recorder(pw_record_args());
  start_with_foreign_recorder(recorder);
}

// Our own children are ours also when their streams name them on their clients only.
TEST_P(PipeWireMicMonitorTest, OurOwnPwRecordChildIsNotAMicrophoneUser) {
  Child child(pw_record_args());
  ASSERT_TRUE(wait_listed(child.pid(), true)) << "pw-record never reached the server";
  cycles(6);
  EXPECT_EQ(monitor_->detector().state(), MicActivityDetector::State::kIdle);
  EXPECT_TRUE(meeting_start_->decisions.empty());
}

// Whoever started the recording (the prompt, or the user by hand after declining it), the
// recorder's end stops it.
TEST_P(MicMonitorDaemonTest, AnOpenRecordingIsStoppedWhenTheRecorderEnds) {
  ForeignProcess recorder(parecord_args());
  start_with_foreign_recorder(recorder);
  recording_ = {.active = true};
  const pid_t pid = recorder.pid();
  recorder.end();
  ASSERT_TRUE(wait_listed(pid, false));
  cycles(8);
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(cycles(1), std::vector<DetectorAction>{DetectorAction::kStop});
  EXPECT_EQ(events_, std::vector<std::string>{"auto-record://stop"});
}

TEST_P(MicMonitorDaemonTest, ADeclinedPromptWithNothingOpenStillSendsTheStop) {
  ForeignProcess recorder(parecord_args());
  start_with_foreign_recorder(recorder);
  const pid_t pid = recorder.pid();
  recorder.end();
  ASSERT_TRUE(wait_listed(pid, false));
  EXPECT_EQ(cycles(9).back(), DetectorAction::kStop);
  EXPECT_EQ(events_, std::vector<std::string>{"auto-record://stop"});
}

TEST_P(MicMonitorDaemonTest, OurOwnStreamsAndChildrenAreNotMicrophoneUsers) {
  // The loopback capture records from the sink's monitor, which is the default
  // source here; and a child of ours records from the default source too.
  Runtime runtime(Runtime::Options{1, 1});
  system_audio::SystemAudioCapture capture(audio::make_pulse_loopback_source("vorn-test"), runtime.tasks());
  ChunkRecorder chunks;
  ASSERT_TRUE(capture.start(chunks.sink()));
  Child child(parecord_args());
  ASSERT_TRUE(wait_listed(child.pid(), true));
  ASSERT_TRUE(wait_listed(getpid(), true));
  cycles(6);
  EXPECT_EQ(monitor_->detector().state(), MicActivityDetector::State::kIdle);
  EXPECT_TRUE(meeting_start_->decisions.empty());
  EXPECT_TRUE(capture.stop());
}

// A stream of the server's own (a loopback, an echo canceller) records for the server.
TEST_P(MicMonitorDaemonTest, TheServersOwnLoopbackIsNotAMicrophoneUser) {
  LoadedModule sink("module-null-sink sink_name=vorn_loop_sink");
  ASSERT_TRUE(sink.loaded());
  LoadedModule loopback("module-loopback source=test_sink.monitor sink=vorn_loop_sink");
  ASSERT_TRUE(loopback.loaded());
  ASSERT_TRUE(testing_tools::eventually([&] {
    auto all = sessions_->list();
    return all && std::any_of(all->begin(), all->end(), [](const auto& s) { return s.active; });
  })) << "the loopback never reached the server";
  cycles(6);
  EXPECT_EQ(monitor_->detector().state(), MicActivityDetector::State::kIdle);
  EXPECT_TRUE(meeting_start_->decisions.empty());
}

// The sound server's notices, which an idle monitor waits for. The daemon is shared with
// other tests, whose streams may come and go meanwhile: a notice is all a wait can promise.
class CaptureNoticesTest : public testing::TestWithParam<SoundServer> {
 protected:
  void SetUp() override { VORN_REQUIRE_TEST_SERVER(server_environment_, GetParam()); }
  // Waits past the notices of others until the wait ends another way.
  audio::ChangeWait wait_past_notices(std::chrono::milliseconds timeout) {
    audio::ChangeWait outcome;
    do outcome = sessions_->wait_for_change(timeout);
    while (outcome == audio::ChangeWait::kChanged);
    return outcome;
  }
  ServerEnvironment server_environment_;
  std::shared_ptr<audio::CaptureSessions> sessions_ = audio::make_pulse_capture_sessions("vorn-test");
};

TEST_P(CaptureNoticesTest, ANewRecordStreamEndsTheWait) {
  // The first wait subscribes and answers at once: what came before is not known.
  EXPECT_EQ(sessions_->wait_for_change(kGuard), audio::ChangeWait::kChanged);
  EXPECT_EQ(wait_past_notices(50ms), audio::ChangeWait::kTimedOut);
  std::optional<audio::ChangeWait> outcome;
  std::thread waiter([&] { outcome = sessions_->wait_for_change(kGuard); });
  ForeignProcess recorder(parecord_args());
  waiter.join();
  EXPECT_EQ(outcome, audio::ChangeWait::kChanged);
}

TEST_P(CaptureNoticesTest, AnInterruptEndsTheWaitAndEveryLaterOne) {
  ASSERT_EQ(sessions_->wait_for_change(kGuard), audio::ChangeWait::kChanged);
  std::optional<audio::ChangeWait> outcome;
  // Far longer than the test may take: only the interrupt ends it.
  std::thread waiter([&] { outcome = wait_past_notices(std::chrono::hours(1)); });
  sessions_->interrupt();
  waiter.join();
  EXPECT_EQ(outcome, audio::ChangeWait::kInterrupted);
  EXPECT_EQ(sessions_->wait_for_change(std::chrono::hours(1)), audio::ChangeWait::kInterrupted);
}

INSTANTIATE_TEST_SUITE_P(Servers, MicMonitorDaemonTest,
                         testing::Values(SoundServer::kPulseAudio, SoundServer::kPipeWire), server_case_name);
INSTANTIATE_TEST_SUITE_P(Servers, PipeWireMicMonitorTest, testing::Values(SoundServer::kPipeWire), server_case_name);
INSTANTIATE_TEST_SUITE_P(Servers, CaptureNoticesTest, testing::Values(SoundServer::kPulseAudio, SoundServer::kPipeWire),
                         server_case_name);

}  // namespace
}  // namespace vorn::mic_monitor
