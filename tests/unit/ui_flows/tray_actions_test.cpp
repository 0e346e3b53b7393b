/*
 * Clicks tray menu items on the headless platform and checks what the click handler does with
 * them. A click goes through the callback that SetUp gives to create_tray into
 * handle_tray_menu_event, and the outcome is read from the tray record, the windows, the sent
 * events or the loop's exit code. Some effects are there when the click returns; others come from
 * a task, so those tests pump the loop first. Tests that start a local recording need the backend
 * setting and the models in place before the click.
 */
#include "src/ui_flows/tray_actions.h"

#include "src/commands/dispatcher.h"
#include "src/core/log.h"
#include "src/recording_state/recording_state.h"
#include "src/tray/featured_meeting.h"
#include "src/tray/tray.h"
#include "src/ui_flows/windows.h"
#include "tests/support/log_capture.h"
#include "tests/unit/commands/shell_fixture.h"

namespace vorn::ui_flows {
namespace {

using host::Json;

class TrayActions : public testing::ShellFixture {
 protected:
  void SetUp() override {
    ShellFixture::SetUp();
    build_shell_services();
    serve_commands();
    auto on_item = [this](const std::string& id) { handle_tray_menu_event(*app_, *services_, id); };
    ASSERT_TRUE(tray::create_tray(*services_->tray, on_item));
    ASSERT_TRUE(app_->create_window(main_window_options()));
  }
  std::string first_item() { return platform_->tray_record().items.front().id; }
  // The code the loop ends with: the quit's when the handlers asked for one (which ends the
  // loop once its tasks are stopped), else 99.
  int exit_code_after_handlers() {
    platform_->drain();
    // The check follows the drain because a quit asked for by a handler still in the queue would
    // be missed. When no quit was asked for, the posted one gives run() its end, and 99 can't be
    // confused with the 0 of a normal quit.
    if (!app_->quit_cleanly()) platform_->post([this] { platform_->quit(99); });
    return platform_->run(nullptr);
  }
  // Needs both the local backend and ready models: with either one absent the start is refused
  // with "sign-in required" and the JSON null checked here would not come back.
  void open_recorder() {
    set_setting("backend", "local");
    mark_models_ready();
    ASSERT_TRUE(call("start_recording_window").json.is_null());
  }
};

TEST_F(TrayActions, QuitWhileIdleEndsWithZero) {
  ASSERT_TRUE(platform_->click_tray_item("quit"));
  EXPECT_EQ(exit_code_after_handlers(), 0);
}

// "Stop" leaves the recorder window open while its page saves; quitting then could lose
// the recording, so it asks first.
TEST_F(TrayActions, QuitRightAfterStopAsksWhileTheRecorderIsOpen) {
  open_recorder();
  ASSERT_TRUE(platform_->click_tray_item("stop_recording"));
  // The menu is already back to its idle form although the recorder window is still open, so the
  // menu's state alone can't decide whether a quit has to ask.
  EXPECT_EQ(first_item(), "start_recording");
  // Queued before the click so that the answer is there when the handler asks. A declined question
  // leaves no quit behind, hence the 99.
  platform_->queue_dialog_answer(false);
  ASSERT_TRUE(platform_->click_tray_item("quit"));
  EXPECT_EQ(exit_code_after_handlers(), 99);
}

TEST_F(TrayActions, QuitRightAfterStopQuitsWhenConfirmed) {
  open_recorder();
  ASSERT_TRUE(platform_->click_tray_item("stop_recording"));
  platform_->queue_dialog_answer(true);
  ASSERT_TRUE(platform_->click_tray_item("quit"));
  EXPECT_EQ(exit_code_after_handlers(), 0);
}

TEST_F(TrayActions, PauseResumeAndStopChangeTheMenuAtOnce) {
  open_recorder();
  // After a start the menu changes through the loop, so it is pumped for; the clicks below are
  // checked without a pump.
  ASSERT_TRUE(pump_until([&] { return first_item() == "pause_recording"; }));
  events_.clear();
  ASSERT_TRUE(platform_->click_tray_item("pause_recording"));
  EXPECT_EQ(first_item(), "resume_recording");
  ASSERT_TRUE(platform_->click_tray_item("resume_recording"));
  EXPECT_EQ(first_item(), "pause_recording");
  ASSERT_TRUE(platform_->click_tray_item("stop_recording"));
  EXPECT_EQ(first_item(), "start_recording");
  EXPECT_EQ(events_.names(),
            (std::vector<std::string>{"tray://pause-recording", "tray://resume-recording", "tray://stop-recording"}));
  // The page reports the end itself; until then the record stays open.
  EXPECT_TRUE(services_->recording->is_active());
}

TEST_F(TrayActions, SettingsComesForwardAtOnce) {
  ASSERT_TRUE(platform_->click_tray_item("settings"));
  EXPECT_EQ(describe("settings")["visible"], true);
  // Closing settings hides the window, so the second click has to show an existing window rather
  // than make one.
  ASSERT_TRUE(platform_->request_close("settings"));
  ASSERT_TRUE(platform_->click_tray_item("settings"));
  EXPECT_EQ(describe("settings")["visible"], true);
}

TEST_F(TrayActions, LibraryOpensFromATask) {
  ASSERT_TRUE(platform_->click_tray_item("library"));
  EXPECT_TRUE(pump_until([&] { return app_->get_window("library") != nullptr; }));
}

TEST_F(TrayActions, StartFromTheMenuWithTheLocalBackend) {
  set_setting("backend", "local");
  mark_models_ready();
  ASSERT_TRUE(platform_->click_tray_item("start_recording"));
  ASSERT_TRUE(pump_until([&] { return app_->get_window("waveform") != nullptr; }));
  EXPECT_EQ(describe("waveform")["route"], "/waveform");
}

TEST_F(TrayActions, StartFromTheMenuWithTheCloudBackendIsLoggedWhenNotSignedIn) {
  // Capturing starts before the click, or the line could be logged too early to be seen. No
  // backend is set in this test, and the start then takes the cloud path.
  testing_tools::LogCapture log;
  ASSERT_TRUE(platform_->click_tray_item("start_recording"));
  ASSERT_TRUE(pump_until([&] { return !log.lines().empty(); }));
  EXPECT_EQ(log.lines()[0], "Failed to start recording flow: sign-in required");
  EXPECT_EQ(app_->get_window("meeting-picker"), nullptr);
  EXPECT_EQ(events_.named("tray://show-sign-in-prompt").size(), 1u);
}

TEST_F(TrayActions, RecordFeaturedStartsItsMeeting) {
  set_setting("backend", "local");
  mark_models_ready();
  auto featured = services_->featured;
  featured->set(tray::FeaturedMeeting{"Standup", 77, clock_->now(), std::nullopt});
  // The menu is rebuilt after the meeting is set, which puts its item first; the id 77 then has to
  // travel from the featured meeting into the recorder's route.
  tray::rebuild_tray_menu(*services_->tray, false, false);
  ASSERT_EQ(first_item(), "record_featured");
  ASSERT_TRUE(platform_->click_tray_item("record_featured"));
  ASSERT_TRUE(pump_until([&] { return app_->get_window("waveform") != nullptr; }));
  EXPECT_EQ(describe("waveform")["route"], "/waveform?meetingId=77");
}

TEST_F(TrayActions, RecordFeaturedAfterTheMeetingWentAwayDoesNothing) {
  auto featured = services_->featured;
  featured->set(tray::FeaturedMeeting{"Standup", 77, clock_->now(), std::nullopt});
  tray::rebuild_tray_menu(*services_->tray, false, false);
  // The meeting goes away without a rebuild, so the menu still holds its two items and both can be
  // clicked with nothing behind them.
  featured->set(std::nullopt);
  ASSERT_TRUE(platform_->click_tray_item("record_featured"));
  ASSERT_TRUE(platform_->click_tray_item("featured_time"));
  // That no window opens can't be pumped for. The tasks are stopped and the queue is drained
  // first, so the two checks look at a settled state.
  runtime_->stop(std::chrono::milliseconds(500));
  platform_->drain();
  EXPECT_EQ(app_->get_window("waveform"), nullptr);
  EXPECT_EQ(app_->get_window("settings"), nullptr);
}

}  // namespace
}  // namespace vorn::ui_flows
