// The application shell on the GTK desktop under a real X server (Xvfb): the settings
// window at start, the hidden main window, closing and the tray, a second launch and quit.
// Runs on the process-wide test desktop of the GTK host's tests (VORN_TEST_DISPLAY, a
// private session bus with a tray watcher); without a display every test skips.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "config/app_context.h"
#include "src/core/clock.h"
#include "src/core/runtime.h"
#include "src/core/settings_store.h"
#include "src/host/gtk/gtk_platform.h"
#include "tests/support/missing_tool.h"
#include "src/host/gtk/gtk_window.h"
#include "src/main/setup.h"
#include "src/recording_state/recording_state.h"
#include "src/tray/tray.h"
#include "tests/integration/gtk_host_fixture.h"
#include "tests/integration/gtk_test_support.h"

namespace vorn::host::gtk_test {
namespace {

using testing::wait_until;

class ShellOnGtk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!desktop().ready) VORN_SKIP_FOR_MISSING_TOOL("VORN_TEST_DISPLAY is not set: no X display to test on");
    dir_ = desktop().root / ("shell-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::create_directories(dir_);
    ::setenv("MORVA_ROOT", (dir_ / "root").c_str(), 1);
    trays_before_ = desktop().session->tray_items().size();  // earlier tests' trays
    pages_.file("/index.html", "<!doctype html><html><head><title>page</title></head><body></body></html>");
    auto built = build_app_context(pages_.build());
    ASSERT_TRUE(built) << built.error();
    context_ = std::make_shared<AppContext>(std::move(*built));
    int argc = 1;
    char name[] = "shell_gtk_test";
    char* args[] = {name, nullptr};
    char** argv = args;
    auto platform = make_gtk_platform(argc, argv, *context_);
    ASSERT_TRUE(platform) << platform.error();
    runtime_ = std::make_shared<Runtime>();
    AppServices services{context_, runtime_, std::make_shared<SystemClock>(), std::make_shared<StoreRegistry>(dir_)};
    app_ = std::make_unique<App>(std::move(services), std::move(*platform));
    services_.recording = std::make_shared<recording_state::RecordingState>();
    services_.featured = std::make_shared<tray::FeaturedMeetingState>();
    services_.tray = std::make_shared<tray::TrayIcon>(*app_, services_.recording, services_.featured, nullptr);
    app_->set_command_handler(program_command_handler(services_));
    ASSERT_TRUE(setup_app(*app_, services_, SetupSteps{}));
  }
  void TearDown() override {
    if (runtime_) runtime_->stop(std::chrono::milliseconds(200));
    services_ = {};
    app_.reset();
  }

  GtkWidget* widget(const std::string& label) {
    auto* window = dynamic_cast<gtk::GtkHostWindow*>(app_->get_window(label).get());
    return window ? window->widget() : nullptr;
  }
  // The tray item this test's App registered: the newest one on the bus.
  std::optional<testing::TrayItem> tray_item() {
    return testing::newest_tray_item(*desktop().session, trays_before_);
  }
  int tray_entry(const testing::TrayItem& item, const std::string& label) {
    int id = -1;
    wait_until([&] {
      for (const auto& entry : testing::read_tray_menu(item))
        if (entry.label == label) id = entry.id;
      return id >= 0;
    });
    return id;
  }

  fs::path dir_;
  testing::PageTable pages_;
  std::shared_ptr<AppContext> context_;
  std::shared_ptr<Runtime> runtime_;
  std::unique_ptr<App> app_;
  commands::Services services_;
  size_t trays_before_ = 0;
};

TEST_F(ShellOnGtk, ShowsTheSettingsWindowAtStartAndNeverMapsMain) {
  ASSERT_TRUE(wait_until([&] {
    GtkWindow* settings = testing::find_toplevel("Vorn Settings");
    return settings && gtk_widget_get_mapped(GTK_WIDGET(settings));
  }));
  GtkWindow* settings = testing::find_toplevel("Vorn Settings");
  int width = 0, height = 0;
  gtk_window_get_size(settings, &width, &height);
  EXPECT_EQ(width, 450);
  EXPECT_EQ(height, 800);
  EXPECT_FALSE(gtk_window_get_resizable(settings));
  GtkWidget* main = widget("main");
  ASSERT_NE(main, nullptr);
  EXPECT_FALSE(gtk_widget_get_visible(main));
  EXPECT_FALSE(gtk_widget_get_mapped(main));
}

TEST_F(ShellOnGtk, ClosingHidesTheSettingsWindowAndTheTrayBringsItBack) {
  ASSERT_TRUE(wait_until([&] { return gtk_widget_get_mapped(widget("settings")); }));
  gtk_window_close(GTK_WINDOW(widget("settings")));
  ASSERT_TRUE(wait_until([&] { return !gtk_widget_get_visible(widget("settings")); }));
  ASSERT_NE(app_->get_window("settings"), nullptr);  // hidden, not destroyed

  auto item = tray_item();
  ASSERT_TRUE(item);
  int settings_entry = tray_entry(*item, "Settings...");
  ASSERT_GE(settings_entry, 0);
  ASSERT_TRUE(testing::click_tray_entry(*item, settings_entry));
  EXPECT_TRUE(wait_until([&] { return gtk_widget_get_mapped(widget("settings")); }));
}

TEST_F(ShellOnGtk, ASecondLaunchBringsTheSettingsOrTheLibraryForward) {
  ASSERT_TRUE(wait_until([&] { return gtk_widget_get_mapped(widget("settings")); }));
  gtk_window_close(GTK_WINDOW(widget("settings")));
  ASSERT_TRUE(wait_until([&] { return !gtk_widget_get_visible(widget("settings")); }));
  on_second_instance(*app_, {"vorn"}, "/");
  EXPECT_TRUE(wait_until([&] { return gtk_widget_get_mapped(widget("settings")); }));

  WindowOptions library;
  library.label = "library";
  library.title = "Meetings";
  ASSERT_TRUE(app_->create_window(library));
  ASSERT_TRUE(wait_until([&] { return gtk_widget_get_mapped(widget("library")); }));
  ASSERT_TRUE(app_->get_window("library")->hide());
  on_second_instance(*app_, {}, "");
  EXPECT_TRUE(wait_until([&] { return gtk_widget_get_mapped(widget("library")); }));
}

TEST_F(ShellOnGtk, QuitFromTheTrayEndsWithZero) {
  auto item = tray_item();
  ASSERT_TRUE(item);
  int quit = tray_entry(*item, "Quit vorn");
  ASSERT_GE(quit, 0);
  ASSERT_TRUE(testing::click_tray_entry(*item, quit));
  EXPECT_EQ(app_->run(nullptr), 0);
}

}  // namespace
}  // namespace vorn::host::gtk_test
