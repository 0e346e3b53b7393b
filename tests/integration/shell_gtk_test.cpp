// The application shell on the GTK desktop under a real X server (Xvfb): the settings
// window at start, the hidden main window, closing and the tray, a second launch and quit;
// then the program's real pages there: the prompts over the desktop, the windows' sizes and
// menu bars, the settings' keyboard focus and the hidden main page.
// Runs on the process-wide test desktop of the GTK host's tests (VORN_TEST_DISPLAY, a
// private session bus with a tray watcher); without a display every test skips.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <fstream>

#include <fmt/format.h>

#include "config/app_context.h"
#include "src/assets/embedded_assets.h"
#include "src/core/clock.h"
#include "src/core/runtime.h"
#include "src/core/settings_store.h"
#include "src/core/test_hooks.h"
#include "src/host/gtk/gtk_platform.h"
#include "src/host/gtk/gtk_window.h"
#include "src/host/gtk/old_web_data.h"
#include "src/main/app_menu.h"
#include "src/main/build_services.h"
#include "src/main/setup.h"
#include "src/meeting_notifications/prompts.h"
#include "src/recording_state/recording_state.h"
#include "src/tray/tray.h"
#include "src/ui_flows/windows.h"
#include "src/update_manager/check.h"
#include "src/update_manager/installer.h"
#include "src/update_manager/manager.h"
#include "src/update_manager/update_commands.h"
#include "tests/fakes/release_feed.h"
#include "tests/integration/gtk_composited.h"
#include "tests/integration/gtk_host_fixture.h"
#include "tests/integration/gtk_program_fixture.h"
#include "tests/integration/gtk_test_support.h"
#include "tests/support/missing_tool.h"
#include "tests/unit/commands/services_builder.h"

namespace vorn::host::gtk_test {
namespace {

using testing::keep_screenshot;
using testing::pixel_at;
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
  if (!installed)
    reply->error(installed.error());
  else
    reply->json(nullptr);
}

class ShellOnGtk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!desktop().ready) VORN_SKIP_FOR_MISSING_TOOL("VORN_TEST_DISPLAY is not set: no X display to test on");
    dir_ = desktop().root / ("shell-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::create_directories(dir_);
    ::setenv("MORVA_ROOT", (dir_ / "root").c_str(), 1);
    trays_before_ = desktop().session->tray_items().size();  // earlier tests' trays
    pages_
        .file("/index.html",
              "<!doctype html><html><head><title>page</title><script "
              "src=\"/page.js\"></script></head><body></body></html>")
        .file("/page.js", kPageJs);
    auto built = build_app_context(pages_.build());
    ASSERT_TRUE(built) << built.error();
    context_ = std::make_shared<AppContext>(std::move(*built));
    auto platform = testing::make_test_gtk_platform(*context_, "shell_gtk_test");
    ASSERT_TRUE(platform) << platform.error();
    runtime_ = std::make_shared<Runtime>();
    AppServices services{SharedRef<const AppContext>(context_), SharedRef<Runtime>(runtime_),
                         make_shared_ref<SystemClock>(), make_shared_ref<StoreRegistry>(dir_)};
    app_ = std::make_unique<App>(std::move(services), std::move(*platform));
    services_ = build_services(*app_, testing::test_service_parts());
    app_->set_command_handler(program_command_handler(*services_));
    ASSERT_TRUE(setup_app(*app_, *services_, SetupSteps{}));
  }
  void TearDown() override {
    if (runtime_) runtime_->stop(std::chrono::milliseconds(200));
    services_.reset();
    app_.reset();
  }

  GtkWidget* widget(const std::string& label) {
    auto* window = dynamic_cast<gtk::GtkHostWindow*>(app_->get_window(label).get());
    return window ? window->widget() : nullptr;
  }
  // The tray item this test's App registered: the newest one on the bus.
  std::optional<testing::TrayItem> tray_item() { return testing::newest_tray_item(*desktop().session, trays_before_); }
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
  std::unique_ptr<const ProgramServices> services_;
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
    return program_command_handler(*services_)(app, call, reply);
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

// The three prompts show only their card over the desktop: around it the desktop's own colour,
// in every frame from the window's first appearance on. They open together, one below the other.
TEST_F(ProgramOnGtk, PromptsShowOnlyTheirCardOverTheDesktop) {
  using namespace meeting_notifications;
  struct Case {
    const PromptKind* kind;
    const char* screenshot;
    std::vector<uint32_t> corners = {};  // the top and bottom right, outside the card and its shadow
    bool drawn = false;
  };
  std::vector<Case> cases = {{&kMeetingPrompt, "prompt-meeting"},
                             {&kSilencePrompt, "prompt-silence"},
                             {&kMeetingSwitchPrompt, "prompt-meeting-switch"}};
  for (size_t i = 0; i < cases.size(); ++i) {
    ASSERT_TRUE(open_prompt_window(*app_, *cases[i].kind, std::string("Weekly sync")));
    GdkRectangle placed = on_screen(cases[i].kind->window.label);
    if (i > 0) {
      ASSERT_TRUE(app_->get_window(cases[i].kind->window.label)->set_position({double(placed.x), 16.0 + 110 * i}));
    }
  }
  ASSERT_TRUE(wait_until([&] {
    for (Case& c : cases) {
      if (c.drawn || !gtk_widget_get_mapped(window(c.kind->window.label)->widget())) continue;
      GdkRectangle r = on_screen(c.kind->window.label);
      GdkPixbuf* shot = grab(r);
      if (!shot) continue;
      c.corners.push_back(pixel_at(shot, r.width - 2, 1));
      c.corners.push_back(pixel_at(shot, r.width - 2, r.height - 2));
      int dark = 0;  // the card is drawn once its dark button shows
      for (int x = r.width / 2; x < r.width; ++x) dark += pixel_at(shot, x, r.height / 2) == 0x1c1c1cu;
      c.drawn = dark > 20;
      g_object_unref(shot);
    }
    return std::all_of(cases.begin(), cases.end(), [](const Case& c) { return c.drawn; });
  })) <<
      [&] {
        std::string state;
        for (const Case& c : cases) {
          GdkRectangle r = on_screen(c.kind->window.label);
          state +=
              fmt::format("{}: drawn {} at {},{} {}x{}; ", c.kind->window.label, c.drawn, r.x, r.y, r.width, r.height);
        }
        return state;
      }();
  for (Case& c : cases) {
    SCOPED_TRACE(c.kind->window.label);
    for (uint32_t seen : c.corners) EXPECT_EQ(seen, kDesktop) << "the page's own colour showed: " << std::hex << seen;
    GdkPixbuf* settled = settled_prompt(c.kind->window.label);
    ASSERT_TRUE(settled);
    keep_screenshot(settled, c.screenshot);
    g_object_unref(settled);
    close_prompt_window(*app_, *c.kind);
  }
  EXPECT_TRUE(wait_until([&] { return !app_->get_window("meeting-prompt") && !app_->get_window("silence-prompt"); }));
}

// The chevron opens the prompt's menu and the window grows to hold it; closed again, the window
// and its page are as small as before, so no invisible strip is left to catch clicks, and the
// screen shows what it showed before: nothing of the menu or of its repaints stays behind.
TEST_F(ProgramOnGtk, APromptWhoseMenuClosesIsAsBefore) {
  using meeting_notifications::kSilencePrompt;
  const std::string label = kSilencePrompt.window.label;
  ASSERT_TRUE(open_prompt_window(*app_, kSilencePrompt, std::string("Weekly sync")));
  auto size = [&] {
    Json inner = in_page(label, "return innerHeight;");
    return std::pair{on_screen(label).height, inner.is_number() ? inner.get<int>() : -1};
  };
  GdkPixbuf* before = settled_prompt(label);
  ASSERT_TRUE(before);
  EXPECT_EQ(size(), (std::pair{84, 84}));
  keep_screenshot(before, "prompt-silence-menu-before");
  // The page's own click, not the pointer's: what is compared is the window and its repaints,
  // and a pointer left over the chevron would draw its hover face into the picture after.
  auto click_chevron = [&] { in_page(label, "document.querySelector('.split-chevron').click();"); };

  click_chevron();
  EXPECT_TRUE(wait_until([&] { return size() == std::pair{102, 102}; })) << size().first << " " << size().second;
  // The menu's entry shows on the screen, below the card.
  ASSERT_TRUE(page_shows(label, "document.querySelector('.secondary-btn')"));
  Json entry = in_page(label,
                       "const r = document.querySelector('.secondary-btn').getBoundingClientRect();"
                       "return [r.x, r.y, r.width, r.height].map(Math.round);");
  GdkPixbuf* open = nullptr;
  EXPECT_TRUE(wait_until([&] {
    if (open) g_object_unref(open);
    open = grab(on_screen(label));
    int drawn = 0;
    for (int y = entry[1].get<int>() + 2; y < std::min(entry[1].get<int>() + entry[3].get<int>(), 100); ++y)
      for (int x = entry[0].get<int>(); x < entry[0].get<int>() + entry[2].get<int>(); ++x)
        drawn += pixel_at(open, x, y) == 0xffffffu;  // the entry's face
    return drawn > 5 * entry[2].get<int>();
  })) << "the menu's entry never showed";
  keep_screenshot(open, "prompt-silence-menu-open");
  g_object_unref(open);

  click_chevron();
  EXPECT_TRUE(wait_until([&] { return size() == std::pair{84, 84}; })) << size().first << " " << size().second;
  EXPECT_EQ(on_screen(label).y, 16) << "the window shrinks at its foot";
  // The screen shows what it showed before, once the chevron has turned back: nothing of the
  // entry or of its repaints stays behind. The texts are left out: on a busy machine the
  // picture before may still show them in the fallback face, before the bundled one swapped in.
  auto box_of = [&](const char* selector) {
    Json r = in_page(label, fmt::format("const r = document.querySelector('{}').getBoundingClientRect();"
                                        "return [r.x, r.y, r.width, r.height].map(Math.round);",
                                        selector));
    return GdkRectangle{r[0].get<int>(), r[1].get<int>(), r[2].get<int>(), r[3].get<int>()};
  };
  const std::vector<GdkRectangle> texts = {box_of(".copy"), box_of(".split-main")};
  int differing = 0;
  GdkPixbuf* after = nullptr;
  wait_until([&] {
    if (after) g_object_unref(after);
    after = grab(on_screen(label));
    differing = gdk_pixbuf_get_height(after) == gdk_pixbuf_get_height(before)
                    ? prompt_pixels_differing(before, after, texts)
                    : -1;
    return differing == 0;
  });
  EXPECT_EQ(differing, 0) << "pixels differ from the prompt before its menu";
  keep_screenshot(after, "prompt-silence-menu-closed");
  g_object_unref(after);
  g_object_unref(before);
}

// The meeting picker, the onboarding and the update window show the application menu as their
// menu bar, above a page of the window's own size: the window is taller by the bar.
TEST_F(ProgramOnGtk, TheFixedSizeWindowsThatKeepTheMenuGrowByItsBar) {
  services_->updates->with_state([](update_manager::UpdateState& state) {
    state.latest_known = update_manager::KnownUpdate{"0.19.0", "Faster start.", false};
  });
  struct Case {
    std::string label;
    std::function<Status()> open;
    int width, height;
  };
  std::vector<Case> cases = {
      {"meeting-picker", [&] { return ui_flows::open_meeting_picker_window(*app_, std::nullopt); }, 400, 500},
      {"onboarding", [&] { return ui_flows::open_onboarding_window(*app_); }, 450, 600},
      {"update", [&] { return (update_manager::open_update_window(*app_, &*services_->updates), ok()); }, 450, 600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(c.open());
    ASSERT_TRUE(wait_until([&] { return window(c.label) && gtk_widget_get_mapped(window(c.label)->widget()); }));
    GtkWidget* bar = testing::find_descendant(window(c.label)->widget(), GTK_TYPE_MENU_BAR);
    ASSERT_NE(bar, nullptr) << "no menu bar";
    GList* items = gtk_container_get_children(GTK_CONTAINER(bar));
    std::vector<std::string> titles;
    for (GList* it = items; it; it = it->next) titles.emplace_back(gtk_menu_item_get_label(GTK_MENU_ITEM(it->data)));
    g_list_free(items);
    EXPECT_EQ(titles, (std::vector<std::string>{"vorn", "File", "Edit", "View", "Window"}));
    ASSERT_TRUE(page_shows(c.label, "document.readyState === 'complete'"));
    ASSERT_TRUE(wait_until([&] {
      GdkRectangle r = on_screen(c.label);
      return r.width == c.width && r.height == c.height + gtk_widget_get_allocated_height(bar);
    })) << on_screen(c.label).width
        << "x" << on_screen(c.label).height << ", bar " << gtk_widget_get_allocated_height(bar);
    EXPECT_GT(gtk_widget_get_allocated_height(bar), 0);
    EXPECT_EQ(in_page(c.label, "return [innerWidth, innerHeight];"), Json::array({c.width, c.height}));
  }
  // The settings window removes the menu: no bar, and the window is its page's size.
  ASSERT_TRUE(wait_until([&] { return gtk_widget_get_mapped(window("settings")->widget()); }));
  EXPECT_EQ(testing::find_descendant(window("settings")->widget(), GTK_TYPE_MENU_BAR), nullptr);
  EXPECT_TRUE(wait_until([&] { return on_screen("settings").width == 450 && on_screen("settings").height == 800; }));

  // What the update window shows, once its page shows the update and has drawn it.
  ASSERT_TRUE(page_shows("update", "document.body.innerText.includes('0.19.0')"));
  GdkPixbuf* shot = window_shot("update");
  keep_screenshot(shot, "update-window");
  g_object_unref(shot);
}

// In the settings' backend list the option that has the keyboard focus is drawn as such: after
// Escape and Up, "Local" shows #f5f5f7 with a 2 px #6366f1 outline. The option that a click on
// the button focused shows no ring.
TEST_F(ProgramOnGtk, TheBackendListDrawsTheKeyboardFocus) {
  const std::string settings = "settings";
  ASSERT_TRUE(page_shows(settings, "document.querySelector('.backend-trigger:not([disabled])')"));
  ASSERT_TRUE(wait_until([&] { return gtk_window_is_active(GTK_WINDOW(window(settings)->widget())); }))
      << "the settings window never took the keyboard";
  const std::string focused_style =
      "const e = document.activeElement, s = getComputedStyle(e);"
      "return [e.textContent.trim(), s.backgroundColor, s.outlineStyle, s.outlineWidth, s.outlineColor];";

  Json box = in_page(settings,
                     "const r = document.querySelector('.backend-trigger').getBoundingClientRect();"
                     "return [r.x + r.width / 2, r.y + r.height / 2];");
  GdkRectangle r = on_screen(settings);
  screen_->click(r.x + int(box[0].get<double>()), r.y + int(box[1].get<double>()));
  ASSERT_TRUE(page_shows(settings, "document.activeElement.classList.contains('backend-option')"));
  Json clicked = in_page(settings, focused_style);
  EXPECT_EQ(clicked[2], "none") << "a ring after a click: " << clicked.dump();

  screen_->press_key("Escape");
  ASSERT_TRUE(page_shows(settings, "document.activeElement.classList.contains('backend-trigger')"));
  screen_->press_key("Up");
  ASSERT_TRUE(page_shows(settings, "document.activeElement.textContent.trim() === 'Local'"));
  EXPECT_EQ(in_page(settings, focused_style),
            Json::array({"Local", "rgb(245, 245, 247)", "solid", "2px", "rgb(99, 102, 241)"}));
  GdkPixbuf* shot = window_shot(settings);
  keep_screenshot(shot, "settings-backend-focus");
  g_object_unref(shot);
}

// The hidden main window's page relays the sync events to the back end, at start and when a
// window asks, without mounting the view framework.
TEST_F(ProgramOnGtk, TheMainPageRelaysTheSyncEventsWithoutTheViews) {
  auto syncs = [&] {
    std::vector<std::string> out;
    for (const auto& [label, command] : calls_)
      if (label == "main" && command.starts_with("sync_")) out.push_back(command);
    return out;
  };
  const std::vector<std::string> at_start = {"sync_meeting_notifications", "sync_tray_meeting", "sync_auto_record"};
  ASSERT_TRUE(wait_until([&] { return syncs().size() >= 3; }))
      << ::testing::PrintToString(syncs()) << "; the page: "
      << in_page("main", "return [location.href, document.readyState, document.head.innerHTML];", true).dump()
      << "; calls of all windows: " << calls_.size();
  EXPECT_EQ(syncs(), at_start);
  app_->emit("auto-record-sync", nullptr);
  ASSERT_TRUE(wait_until([&] { return syncs().size() >= 4; }));
  EXPECT_EQ(syncs().back(), "sync_auto_record");
  EXPECT_EQ(in_page("main", "return [location.hash, !!document.querySelector('[data-v-app]')];"),
            Json::array({"#/", false}));
}

// Earlier versions kept the web views' data in folders of their own; the program takes them
// away and nothing else: not the other files beside them, not what a folder that is a link
// points to.
TEST(OldWebData, GoesWithoutWhatLiesBesideItOrWhereALinkPoints) {
  fs::path root = fs::temp_directory_path() / ("vorn-old-web-data-" + std::to_string(::getpid()));
  fs::remove_all(root);
  const std::string id = "app.vorn.test";
  fs::path data = root / "data", cache = root / "cache", elsewhere = root / "elsewhere";
  for (const fs::path& folder : {data / id / "webkit" / "storage", elsewhere}) fs::create_directories(folder);
  std::ofstream(data / id / "webkit" / "storage" / "cookies.db") << "old";
  std::ofstream(data / id / "keep.json") << "{}";
  std::ofstream(elsewhere / "mine.txt") << "not the program's";
  fs::create_directories(cache / id);
  fs::create_directory_symlink(elsewhere, cache / id / "webkit");

  gtk::remove_old_web_data(data, cache, id);
  EXPECT_FALSE(fs::exists(fs::symlink_status(data / id / "webkit")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(cache / id / "webkit")));
  EXPECT_TRUE(fs::exists(data / id / "keep.json"));
  EXPECT_TRUE(fs::exists(elsewhere / "mine.txt"));

  // A second start finds nothing to take and no folder is made.
  gtk::remove_old_web_data(data, cache, id);
  gtk::remove_old_web_data(root / "absent", root / "absent", id);
  EXPECT_FALSE(fs::exists(root / "absent"));
  fs::remove_all(root);
}

}  // namespace
}  // namespace vorn::host::gtk_test
