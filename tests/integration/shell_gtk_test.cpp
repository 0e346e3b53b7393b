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
#include "src/core/test_hooks.h"
#include "src/main/setup.h"
#include "src/update_manager/installer.h"
#include "src/update_manager/update_commands.h"
#include "tests/fakes/release_feed.h"
#include "src/recording_state/recording_state.h"
#include "src/tray/tray.h"
#include "tests/integration/gtk_host_fixture.h"
#include "tests/integration/gtk_test_support.h"

namespace vorn::host::gtk_test {
namespace {

using testing::wait_until;

// What the settings page does for a test: on "test://install", install an update and report
// what the call answered and which "update://error" events the page heard.
constexpr const char* kPageJs = R"JS(
const host = window.__VORN_INTERNALS__;
const on = (event, fn) =>
  host.invoke("plugin:event|listen", {
    event, target: { kind: "Any" }, handler: host.transformCallback((message) => fn(message.payload)),
  });
if (host.label === "settings") on("test://install", async () => {
  const heard = [];
  await on("update://error", (payload) => heard.push(payload));
  let error = null;
  try { await host.invoke("test_install_update"); } catch (text) { error = text; }
  // The event may reach the page after the call's answer.
  while (heard.length === 0) await new Promise((resolve) => setTimeout(resolve, 20));
  const meeting = await host.invoke("get_active_recording_meeting_id");
  await host.invoke("test_report", { value: { error, heard, served: meeting === null } });
});
)JS";

// update_install_and_relaunch with the installer step a program installed in `folder`
// takes (the test binary itself lies elsewhere).
asio::awaitable<void> install_from(host::App& app, fs::path folder, host::Reply reply) {
  update_manager::InstallStep step = [folder](const update_manager::UpdateRecord&, const std::string&) -> Status {
    auto installation = update_manager::locate_installation(folder / "vorn");
    if (!installation) return fail(installation.error());
    return fail("installed");
  };
  Status installed = co_await update_manager::update_install_and_relaunch(app, step);
  if (!installed) reply->error(installed.error());
  else reply->json(nullptr);
}

class ShellOnGtk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!desktop().ready) VORN_SKIP_FOR_MISSING_TOOL("VORN_TEST_DISPLAY is not set: no X display to test on");
    dir_ = desktop().root / ("shell-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::create_directories(dir_);
    ::setenv("MORVA_ROOT", (dir_ / "root").c_str(), 1);
    trays_before_ = desktop().session->tray_items().size();  // earlier tests' trays
    pages_.file("/index.html",
                "<!doctype html><html><head><title>page</title><script src=\"/page.js\"></script></head><body></body></html>")
        .file("/page.js", kPageJs);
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

// "Install Update" from a program whose folder is named with a byte that is not UTF-8: the
// page hears the error and gets it as its answer, the folder shown with U+FFFD, and the
// program goes on.
TEST_F(ShellOnGtk, InstallingFromAFolderNamedWithBytesThatAreNotTextReportsTheFolder) {
  auto releases = fakes::ReleaseHost::start();
  ASSERT_TRUE(releases) << releases.error();
  auto keys = fakes::MinisignKeys::generate(dir_ / "keys");
  ASSERT_TRUE(keys) << keys.error();
  fakes::Release release;
  release.version = "0.19.0";
  release.package = "package bytes";
  release.signature = keys->sign(release.package).value_or("");
  (*releases)->publish(release);
  ::setenv(std::string(kTestUpdateFeed).c_str(), (*releases)->feed_url().c_str(), 1);
  ::setenv(std::string(kTestUpdatePubkey).c_str(), keys->public_key_base64().c_str(), 1);

  const fs::path folder = dir_ / "app\xff";
  std::optional<Json> reported;
  app_->set_command_handler([this, folder, &reported](App& app, Invocation& call, Reply& reply) {
    if (call.command == "test_report") {
      reported = *call.arg("value");
      reply->json(nullptr);
      return true;
    }
    if (call.command == "test_install_update") {
      app.runtime().spawn(install_from(app, folder, reply));
      return true;
    }
    return program_command_handler(services_)(app, call, reply);
  });
  ASSERT_TRUE(wait_until([&] { return gtk_widget_get_mapped(widget("settings")); }));
  // The page listens once it has loaded; the event is sent until it answered.
  ASSERT_TRUE(wait_until([&] {
    app_->emit("test://install", nullptr);
    return wait_until([&] { return reported.has_value(); }, 2);
  }));
  ::unsetenv(std::string(kTestUpdateFeed).c_str());
  ::unsetenv(std::string(kTestUpdatePubkey).c_str());

  std::string message = "this copy of vorn is not an installed release (" + (dir_ / "app\uFFFD" / "vorn").string() +
                        "); install the new version by hand";
  EXPECT_EQ((*reported)["error"], message);
  ASSERT_FALSE((*reported)["heard"].empty());
  for (const Json& heard : (*reported)["heard"]) EXPECT_EQ(heard, Json({{"message", message}}));
  EXPECT_EQ((*reported)["served"], true);
  EXPECT_TRUE(gtk_widget_get_mapped(widget("settings")));
}

}  // namespace
}  // namespace vorn::host::gtk_test
