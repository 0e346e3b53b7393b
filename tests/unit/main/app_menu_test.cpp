/*
 * Checks the application menu as data, with no real menu bar: the tree that build_app_menu returns
 * is flattened to short strings and compared whole, and menu ids go straight to
 * handle_app_menu_event. The event tests run setup_app with empty steps first, since the settings
 * window they act on comes from it. Some effects arrive later from a runtime task, so those tests
 * wait or drain before judging.
 */
#include "src/main/app_menu.h"

#include "src/main/setup.h"
#include "tests/unit/commands/shell_fixture.h"

namespace vorn {
namespace {

using host::MenuItem;

// The order of the checks decides the form: a separator gives "-", a predefined entry its name in
// brackets, and the rest id:text plus the accelerator if there is one, as in "library:Meetings..."
// without and "settings:Settings… Cmd+," with.
std::string describe_item(const MenuItem& item) {
  if (item.separator) return "-";
  if (!item.predefined.empty()) return "[" + item.predefined + "]";
  return item.id + ":" + item.text + (item.accelerator.empty() ? "" : " " + item.accelerator);
}

class AppMenu : public testing::ShellFixture {
 protected:
  void SetUp() override {
    ShellFixture::SetUp();
    build_shell_services();
  }
};

TEST_F(AppMenu, HasFiveSubmenusInOrder) {
  auto menu = build_app_menu(*app_);
  std::vector<std::string> titles;
  std::vector<std::vector<std::string>> entries;
  for (const MenuItem& sub : menu) {
    ASSERT_TRUE(sub.is_submenu);
    EXPECT_TRUE(sub.enabled);
    titles.push_back(sub.text);
    std::vector<std::string> inner;
    for (const MenuItem& item : sub.submenu) inner.push_back(describe_item(item));
    entries.push_back(inner);
  }
  EXPECT_EQ(titles, (std::vector<std::string>{"vorn", "File", "Edit", "View", "Window"}));
  EXPECT_EQ(entries[0], (std::vector<std::string>{"[about]", "-", "settings:Settings\u2026 Cmd+,", "-", "[services]",
                                                  "-", "[hide]", "[hide_others]", "-", "[quit]"}));
  EXPECT_EQ(entries[1], (std::vector<std::string>{"start_recording:Start Recording", "library:Meetings...", "-",
                                                  "[close_window]"}));
  EXPECT_EQ(entries[2],
            (std::vector<std::string>{"[undo]", "[redo]", "-", "[cut]", "[copy]", "[paste]", "[select_all]"}));
  EXPECT_EQ(entries[3], std::vector<std::string>{"[fullscreen]"});
  EXPECT_EQ(entries[4], (std::vector<std::string>{"[minimize]", "[maximize]", "-", "[close_window]"}));
  const MenuItem& about = menu[0].submenu[0];
  ASSERT_TRUE(about.about);
  EXPECT_EQ(about.about->name, "vorn");
  EXPECT_EQ(about.about->version, "0.18.2");
}

TEST_F(AppMenu, SettingsBringsTheHiddenWindowBack) {
  ASSERT_TRUE(setup_app(*app_, *services_, SetupSteps{}));
  ASSERT_TRUE(platform_->request_close("settings"));
  handle_app_menu_event(*app_, *services_, "settings");
  EXPECT_EQ(describe("settings")["visible"], true);
}

TEST_F(AppMenu, OtherIdsDoNothing) {
  ASSERT_TRUE(setup_app(*app_, *services_, SetupSteps{}));
  auto labels = app_->window_labels();
  // "Settings" differs from the handled "settings" in case alone, so ids must match exactly.
  for (std::string id : {"about", "quit", "Settings", "featured_time", ""})
    handle_app_menu_event(*app_, *services_, id);
  // Opening a window may be left to a task, as "library" does, so the runtime is stopped and the
  // platform drained before the labels are compared.
  runtime_->stop(std::chrono::milliseconds(200));
  platform_->drain();
  EXPECT_EQ(app_->window_labels(), labels);
}

TEST_F(AppMenu, LibraryOpensFromATask) {
  ASSERT_TRUE(setup_app(*app_, *services_, SetupSteps{}));
  handle_app_menu_event(*app_, *services_, "library");
  EXPECT_TRUE(pump_until([&] { return app_->get_window("library") != nullptr; }));
}

}  // namespace
}  // namespace vorn
