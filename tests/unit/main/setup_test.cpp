#include "src/main/setup.h"

#include "src/core/log.h"
#include "src/recording_state/recording_state.h"
#include "src/tray/featured_meeting.h"
#include "src/tray/tray.h"
#include "src/vault/recording_store.h"
#include "tests/support/log_capture.h"
#include "tests/unit/commands/shell_fixture.h"

namespace vorn {
namespace {

using host::Json;

// Holds the steps' record and the log capture for one test. The recorded callbacks keep a pointer
// to the fixture, so they must not be run after it is gone.
class Setup : public testing::ShellFixture {
 protected:
  void SetUp() override {
    ShellFixture::SetUp();
    build_shell_services();
    app_->set_command_handler(program_command_handler(*services_));
    log_.emplace();
  }
  void TearDown() override {
    // The capture ends before the base fixture takes its parts down, so lines logged during that
    // are not collected.
    log_.reset();
    ShellFixture::TearDown();
  }
  // Steps that only record that they ran, in order.
  SetupSteps recording_steps() {
    SetupSteps s;
    // Builds a callback that appends a fixed name; the name is captured by value because the
    // string passed to note is gone by the time the step runs.
    auto note = [this](std::string what) { return [this, what](host::App&) { steps_.push_back(what); }; };
    s.start_store = note("store");
    s.recover_interrupted_jobs = note("recover-jobs");
    s.remove_stale_temporaries = note("remove-temporaries");
    // The suffix records a precondition along with the order: "+tray" appears if the tray already
    // exists when this step runs. The update step does the same with "+settings" for the settings
    // window.
    s.sync_tray_meeting = [this](host::App&) {
      steps_.push_back(std::string("sync-tray-meeting") + (services_->tray->created() ? "+tray" : ""));
    };
    s.sync_auto_record_at_start = note("sync-auto-record");
    s.sync_meeting_notifications_at_start = note("sync-notifications");
    s.start_auto_update_checks = [this](host::App& app) {
      steps_.push_back(std::string("update-loop") + (app.get_window("settings") ? "+settings" : ""));
    };
    return s;
  }
  std::vector<std::string> log_lines() { return log_->lines(); }

  std::vector<std::string> steps_;
  // The steps' lines: taken once the services are built, ended with the test however it ends.
  std::optional<testing_tools::LogCapture> log_;
};

TEST_F(Setup, RunsTheStepsInOrderAndShowsTheSettingsWindow) {
  ASSERT_TRUE(setup_app(*app_, *services_, recording_steps()));
  // One comparison covers order, count and both suffixes: a step run twice, or the tray made too
  // late, changes the list.
  EXPECT_EQ(steps_, (std::vector<std::string>{"store", "recover-jobs", "remove-temporaries", "sync-tray-meeting+tray",
                                              "sync-auto-record", "sync-notifications", "update-loop+settings"}));
  Json main = describe("main");
  EXPECT_EQ(main["route"], "/");
  EXPECT_EQ(main["visible"], false);
  Json settings = describe("settings");
  EXPECT_EQ(settings["route"], "/settings");
  EXPECT_EQ(settings["title"], "Vorn Settings");
  EXPECT_EQ(settings["visible"], true);
  EXPECT_EQ(settings["focused"], true);
  EXPECT_EQ(settings["width"], 450.0);
  EXPECT_EQ(settings["height"], 800.0);
  EXPECT_EQ(platform_->tray_record().items.front().id, "start_recording");
  EXPECT_EQ(platform_->tray_record().icon, tray::kLightThemeIcon);
  EXPECT_TRUE(log_lines().empty());
}

TEST_F(Setup, WorksWithoutAnyOtherModule) {
  ASSERT_TRUE(setup_app(*app_, *services_, SetupSteps{}));
  EXPECT_EQ(describe("settings")["visible"], true);
}

// The program's own store step: what the store's start-up does (vault_commands_test.cpp) is
// what the program's start runs.
TEST_F(Setup, TheProgramsStoreStepAdoptsTheStoredVaultAndMakesItsLayout) {
  const std::filesystem::path stored = dir_ / "notes";
  set_setting("vaultDir", Json(stored.string()));
  SetupSteps steps;
  // Just this step is the real one; the others stay empty, which setup_app accepts, so the result
  // comes from the store alone.
  steps.start_store = default_setup_steps(*services_).start_store;
  ASSERT_TRUE(setup_app(*app_, *services_, steps));
  EXPECT_EQ(services_->store->configured_vault_dir(), stored);
  EXPECT_TRUE(std::filesystem::is_directory(stored / ".vorn" / "recordings"));
  EXPECT_TRUE(log_lines().empty());
}

TEST_F(Setup, ADarkSystemThemeGivesTheDarkTrayIcon) {
  platform_->set_theme(host::Theme::kDark);
  ASSERT_TRUE(setup_app(*app_, *services_, SetupSteps{}));
  EXPECT_EQ(platform_->tray_record().icon, tray::kDarkThemeIcon);
  platform_->set_theme(host::Theme::kLight);  // the hidden main window reports the change
  EXPECT_EQ(platform_->tray_record().icon, tray::kLightThemeIcon);
}

TEST_F(Setup, AnExistingMainWindowAbandonsStartUp) {
  // Window labels are unique, so taking "main" beforehand makes start-up fail; the missing
  // settings window shows that it stopped there instead of going on.
  host::WindowOptions taken;
  taken.label = "main";
  ASSERT_TRUE(app_->create_window(taken));
  EXPECT_FALSE(setup_app(*app_, *services_, SetupSteps{}));
  EXPECT_EQ(app_->get_window("settings"), nullptr);
}

TEST_F(Setup, ASecondLaunchBringsTheLibraryForwardElseTheSettings) {
  ASSERT_TRUE(setup_app(*app_, *services_, SetupSteps{}));
  // A close request hides the settings window and keeps it, so the second launch has a window to
  // show again.
  ASSERT_TRUE(platform_->request_close("settings"));
  on_second_instance(*app_, {"vorn"}, "/");
  EXPECT_EQ(describe("settings")["visible"], true);

  host::WindowOptions library;
  library.label = "library";
  ASSERT_TRUE(app_->create_window(library));
  // Minimized and hidden at once, so bringing the library forward has to undo both as well as give
  // it the focus. The settings window is closed again below to show that it stays hidden when a
  // library window exists.
  ASSERT_TRUE(app_->get_window("library")->minimize());
  ASSERT_TRUE(app_->get_window("library")->hide());
  ASSERT_TRUE(platform_->request_close("settings"));
  on_second_instance(*app_, {}, "");
  EXPECT_EQ(describe("library")["visible"], true);
  EXPECT_EQ(describe("library")["focused"], true);
  EXPECT_EQ(app_->get_window("library")->is_minimized(), false);
  EXPECT_EQ(describe("settings")["visible"], false);
}

TEST_F(Setup, TheCommandHandlerServesTheTable) {
  ASSERT_TRUE(setup_app(*app_, *services_, SetupSteps{}));
  EXPECT_EQ(call("auto_record_supported").json, true);
  EXPECT_EQ(call("nope").error, "Command nope not found");
}

}  // namespace
}  // namespace vorn
