// The monitor's cycle against scripted capture sessions, its task on the manual
// clock, its setting and its commands.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "src/audio/fake/fake_audio.h"
#include "src/core/clock.h"
#include "src/core/runtime.h"
#include "src/core/settings_store.h"
#include "src/mic_monitor/mic_monitor.h"
#include "src/mic_monitor/own_process.h"
#include "tests/support/eventually.h"

namespace vorn::mic_monitor {
namespace {

using namespace std::chrono_literals;
using audio::CaptureSession;
using audio::FakeCaptureSessions;

constexpr uint32_t kOwnPid = 100;
constexpr uint32_t kChildPid = 101;  // a web view process of ours

class RecordingMeetingStart final : public MeetingStartAction {
 public:
  void prompt_meeting_start(bool default_decision) override {
    std::lock_guard lock(mutex_);
    decisions_.push_back(default_decision);
  }
  std::vector<bool> decisions() const {
    std::lock_guard lock(mutex_);
    return decisions_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<bool> decisions_;  // guarded by mutex_
};

// The monitor's world: sessions, the open recording, the setting, the events.
class MonitorWorld {
 public:
  MonitorWorld() {
    MicMonitorDeps deps{
        .sessions = SharedRef<audio::CaptureSessions>(sessions),
        .recording =
            [this] {
              std::lock_guard lock(mutex_);
              return recording_;
            },
        .auto_record_enabled = [this] { return enabled_.load(); },
        .meeting_start = SharedRef<MeetingStartAction>(meeting_start),
        .emit =
            [this](const std::string& event, json::Value payload) {
              std::lock_guard lock(mutex_);
              events_.emplace_back(event, payload);
            },
        .is_own_process = [](uint32_t pid) { return pid == kOwnPid || pid == kChildPid; },
    };
    manager = std::make_shared<MicMonitorManager>(std::move(deps));
  }

  void set_recording(bool active) {
    std::lock_guard lock(mutex_);
    recording_ = {active};
  }
  void set_enabled(bool enabled) { enabled_ = enabled; }
  std::vector<std::pair<std::string, json::Value>> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

  std::shared_ptr<FakeCaptureSessions> sessions = std::make_shared<FakeCaptureSessions>();
  std::shared_ptr<RecordingMeetingStart> meeting_start = std::make_shared<RecordingMeetingStart>();
  std::shared_ptr<MicMonitorManager> manager;

 private:
  std::mutex mutex_;
  RecordingActivity recording_;                              // guarded by mutex_
  std::vector<std::pair<std::string, json::Value>> events_;  // guarded by mutex_
  std::atomic<bool> enabled_{true};
};

class MonitorCycleTest : public testing::Test {
 protected:
  // Runs `n` cycles as the task does (cycle, then the clock moves on).
  std::vector<DetectorAction> cycles(int n) {
    std::vector<DetectorAction> actions;
    for (int i = 0; i < n; ++i) {
      actions.push_back(monitor_.cycle());
      monitor_.tick();
    }
    return actions;
  }
  int count(const std::vector<DetectorAction>& actions, DetectorAction which) {
    return static_cast<int>(std::count(actions.begin(), actions.end(), which));
  }
  // Brings the monitor to Active with process 7 recording.
  void start_with_7() {
    world_.sessions->set_active({7});
    ASSERT_EQ(count(cycles(4), DetectorAction::kStart), 1);
  }

  MonitorWorld world_;
  MicMonitor monitor_{world_.manager};
};

TEST_F(MonitorCycleTest, StartRunsTheMeetingStartActionWithTheSetting) {
  world_.set_enabled(false);
  world_.sessions->set_active({7});
  auto actions = cycles(3);
  EXPECT_TRUE(world_.meeting_start->decisions().empty());
  cycles(1);
  EXPECT_EQ(world_.meeting_start->decisions(), (std::vector<bool>{false}));
  cycles(5);
  EXPECT_EQ(world_.meeting_start->decisions().size(), 1u) << "one start per microphone use";
  EXPECT_EQ(monitor_.clock_ms(), 9000u);
}

struct StopCase {
  std::string name;
  bool active;
  bool emitted;
};

class StopEventTest : public MonitorCycleTest, public testing::WithParamInterface<StopCase> {};

// The meeting's end stops whatever recording runs, also one started by hand after a
// declined prompt; with none open the event is still sent.
TEST_P(StopEventTest, SendsTheStopWhateverRecordingRuns) {
  const auto& c = GetParam();
  start_with_7();
  world_.set_recording(c.active);
  world_.sessions->set_active({});
  auto actions = cycles(8);
  EXPECT_EQ(count(actions, DetectorAction::kStop), 0);
  EXPECT_EQ(cycles(1), (std::vector<DetectorAction>{DetectorAction::kStop}));
  auto events = world_.events();
  if (c.emitted) {
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "auto-record://stop");
    EXPECT_TRUE(events[0].second.is_null());
  } else {
    EXPECT_TRUE(events.empty());
  }
  EXPECT_EQ(monitor_.detector().state(), MicActivityDetector::State::kIdle);
}

INSTANTIATE_TEST_SUITE_P(Recordings, StopEventTest,
                         testing::Values(StopCase{"recording_open", true, true}, StopCase{"none_open", false, true}),
                         [](const auto& info) { return info.param.name; });

TEST_F(MonitorCycleTest, OwnProcessesAndProcessZeroNeverCount) {
  world_.sessions->set({CaptureSession{kOwnPid, true}, CaptureSession{kChildPid, true}, CaptureSession{0, true}});
  cycles(6);
  EXPECT_EQ(monitor_.detector().state(), MicActivityDetector::State::kIdle);
  EXPECT_TRUE(world_.meeting_start->decisions().empty());
}

TEST_F(MonitorCycleTest, PausedSessionsDoNotCount) {
  world_.sessions->set({CaptureSession{7, false}});
  cycles(6);
  EXPECT_EQ(monitor_.detector().state(), MicActivityDetector::State::kIdle);
}

TEST_F(MonitorCycleTest, AFailedListingCountsAsNobody) {
  world_.sessions->set_active({7});
  cycles(2);
  world_.sessions->fail_next("Connection refused");
  cycles(1);
  EXPECT_EQ(monitor_.detector().state(), MicActivityDetector::State::kIdle);
}

TEST_F(MonitorCycleTest, RearmStartsAFreshDetection) {
  start_with_7();
  ASSERT_TRUE(request_mic_monitor_rearm(*world_.manager));
  cycles(1);
  EXPECT_EQ(monitor_.detector().state(), MicActivityDetector::State::kPending);
  cycles(2);
  EXPECT_EQ(world_.meeting_start->decisions().size(), 1u);
  cycles(1);
  EXPECT_EQ(world_.meeting_start->decisions().size(), 2u);
  EXPECT_FALSE(world_.manager->take_rearm()) << "the request is consumed";
}

TEST(ActiveCaptureSessionPidsTest, KeepsActiveForeignProcessesOnce) {
  FakeCaptureSessions sessions;
  sessions.set({{7, true}, {7, true}, {8, false}, {9, true}, {0, true}, {kOwnPid, true}});
  auto pids = active_capture_session_pids(sessions, [](uint32_t pid) { return pid == kOwnPid; });
  EXPECT_EQ(pids, (ProcessIdSet{7, 9}));
}

struct SettingCase {
  std::string name;
  std::optional<json::Value> stored;
  bool enabled;
};

class AutoRecordSettingTest : public testing::TestWithParam<SettingCase> {};

TEST_P(AutoRecordSettingTest, OnlyBooleanFalseTurnsItOff) {
  EXPECT_EQ(switched_on(GetParam().stored), GetParam().enabled);
}

INSTANTIATE_TEST_SUITE_P(
    Values, AutoRecordSettingTest,
    testing::Values(SettingCase{"false", json::Value(false), false}, SettingCase{"true", json::Value(true), true},
                    SettingCase{"missing", std::nullopt, true}, SettingCase{"null", json::Value(nullptr), true},
                    SettingCase{"text_false", json::Value("false"), true}, SettingCase{"zero", json::Value(0), true}),
    [](const auto& info) { return info.param.name; });

class SettingsFolder : public testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() / ("vorn-mic-monitor-" + std::to_string(getpid()) + "-" +
                                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  void write_settings(const std::string& text) { std::ofstream(folder_ / "settings.json") << text; }

  std::filesystem::path folder_;
};

TEST_F(SettingsFolder, ReadsTheStoredSetting) {
  write_settings(R"({"autoRecordEnabled": false})");
  StoreRegistry stores(folder_);
  EXPECT_FALSE(read_auto_record_enabled(stores));
}

TEST_F(SettingsFolder, AStoreThatIsNotJsonCountsAsOn) {
  write_settings("{not json");
  StoreRegistry stores(folder_);
  EXPECT_TRUE(read_auto_record_enabled(stores));
}

// The task itself: one cycle a second on the manual clock.
class MonitorTaskTest : public testing::Test {
 protected:
  // The monitor never ends by itself: stop at once. The clock goes first, then the
  // runtime that still holds the aborted sleep.
  ~MonitorTaskTest() override { runtime_.stop(0ms); }

  // Lets the task finish its cycle and go to sleep, then moves the clock a second on.
  void next_cycle() {
    ASSERT_TRUE(clock_.wait_for_sleepers(1));
    clock_.advance(1s);
  }

  MonitorWorld world_;
  Runtime runtime_{Runtime::Options{2, 1}};
  ManualClock clock_;
};

TEST_F(MonitorTaskTest, StartsOnceAndCyclesOnTheClock) {
  world_.sessions->set_active({7});
  EXPECT_TRUE(sync_auto_record(*world_.manager, runtime_, clock_));
  ensure_mic_monitor(*world_.manager, runtime_, clock_);
  EXPECT_TRUE(world_.manager->started());
  for (int i = 0; i < 3; ++i) next_cycle();
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  EXPECT_EQ(world_.sessions->calls(), 4) << "one monitor, one listing a cycle";
  EXPECT_EQ(world_.meeting_start->decisions(), (std::vector<bool>{true}));
  EXPECT_EQ(clock_.sleepers(), 1u);
}

// Where the sound server tells of its streams, an idle monitor that saw nobody waits for
// that notice instead of asking every second; from the first use on it cycles on the
// clock as before, and the quit (the runtime's stop, in the destructor) ends the wait.
TEST_F(MonitorTaskTest, IdleAndUnusedItWaitsForTheSoundServersNotice) {
  world_.sessions->enable_notices();
  ensure_mic_monitor(*world_.manager, runtime_, clock_);
  ASSERT_TRUE(world_.sessions->wait_for_wait(1, testing_tools::kEventuallyBound));
  EXPECT_EQ(world_.sessions->calls(), 1);
  EXPECT_EQ(clock_.sleepers(), 0u) << "no cycle a second while nothing uses the microphone";

  // A notice with nobody recording yet (a stream of ours, a paused one): one look, then
  // the wait again.
  world_.sessions->notify();
  ASSERT_TRUE(world_.sessions->wait_for_wait(2, testing_tools::kEventuallyBound));
  EXPECT_EQ(world_.sessions->calls(), 2);

  world_.sessions->set_active({7});
  world_.sessions->notify();
  // Pending from the notice's cycle on; the Start in the fourth cycle, a second apart.
  for (int i = 0; i < 3; ++i) next_cycle();
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  EXPECT_EQ(world_.sessions->calls(), 6);
  EXPECT_EQ(world_.meeting_start->decisions(), (std::vector<bool>{true}));
}

TEST_F(MonitorTaskTest, MicrophonePermissionIsAlwaysFalse) {
  auto reply = asio::co_spawn(runtime_.executor(), request_microphone_permission(runtime_), asio::use_future).get();
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, json::Value(false));
}

TEST(OwnProcessTest, CountsOurselvesAndOurChildrenOnly) {
  const auto own = static_cast<uint32_t>(getpid());
  EXPECT_TRUE(is_own_process_or_descendant(own));
  EXPECT_FALSE(is_own_process_or_descendant(1));
  EXPECT_FALSE(is_own_process_or_descendant(0));
  EXPECT_EQ(parent_process_id(own), static_cast<uint32_t>(getppid()));

  // A child and its child.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  if (child == 0) {
    pid_t grandchild = fork();
    if (grandchild == 0) {
      pause();
      _exit(0);
    }
    (void)!write(ready[1], &grandchild, sizeof grandchild);
    pause();
    _exit(0);
  }
  pid_t grandchild = 0;
  ASSERT_EQ(read(ready[0], &grandchild, sizeof grandchild), static_cast<ssize_t>(sizeof grandchild));
  EXPECT_TRUE(is_own_process_or_descendant(static_cast<uint32_t>(child)));
  EXPECT_TRUE(is_own_process_or_descendant(static_cast<uint32_t>(grandchild)));
  EXPECT_TRUE(is_process_or_descendant(static_cast<uint32_t>(grandchild), static_cast<uint32_t>(child)));
  EXPECT_FALSE(is_process_or_descendant(static_cast<uint32_t>(child), static_cast<uint32_t>(grandchild)));
  kill(grandchild, SIGKILL);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
  EXPECT_FALSE(is_own_process_or_descendant(999'999'999u)) << "a process that does not exist";
}

}  // namespace
}  // namespace vorn::mic_monitor
