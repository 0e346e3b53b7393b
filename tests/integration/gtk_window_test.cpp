// The GTK host's windows, menus, tray and desktop facts under a real X server (Xvfb),
// as the X server and the session bus see them.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "tests/integration/gtk_host_fixture.h"
#include "tests/integration/gtk_pointer.h"

namespace vorn::host::gtk_test {
namespace {

using testing::wait_until;

// A file that cannot be opened reads as "", so a caller that compares contents has to check for
// emptiness first, as the tray test does.
std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> labels_of(const std::vector<testing::TrayEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& entry : entries) out.push_back(entry.label);
  return out;
}

// Sets the tray from the program's side and reads it back over the session bus as a tray host
// would, so what is checked is what was exported and not what the program remembers.
TEST_F(GtkHostTest, TheTrayMenuIsExportedToTheTrayHostAndItsClicksComeBack) {
  Tray& tray = app->tray();
  std::vector<std::string> clicked;
  tray.on_menu_event([&](const std::string& id) { clicked.push_back(id); });
  ASSERT_TRUE(tray.set_icon("vorn-tray-dark"));
  ASSERT_TRUE(tray.set_title("Weekly sync in 5 min"));
  ASSERT_TRUE(tray.set_menu({MenuItem::item("start_recording", "Start Recording"), MenuItem::divider(),
                             MenuItem::item("settings", "Settings..."), MenuItem::item("featured_time", "10:00", false),
                             MenuItem::divider(), MenuItem::item("quit", "Quit vorn")}));
  ASSERT_TRUE(wait_until([&] { return !desktop().session->tray_items().empty(); })) << "the tray never registered";
  auto item = testing::TrayItem::parse(desktop().session->tray_items().back());
  std::vector<testing::TrayEntry> entries;
  // Six items were set, but the two dividers have no label and the reader returns only labelled
  // entries, hence four. The read is repeated until the whole menu can be had.
  ASSERT_TRUE(wait_until([&] { return (entries = testing::read_tray_menu(item)).size() >= 4; }))
      << "the tray's menu was not readable";
  EXPECT_EQ(labels_of(entries), (std::vector<std::string>{"Start Recording", "Settings...", "10:00", "Quit vorn"}));
  // The themed icon is ours, found in the folder the item names.
  EXPECT_EQ(testing::tray_property(item, "IconName"), "vorn-tray-dark");
  std::string icons = testing::tray_property(item, "IconThemePath");
  EXPECT_TRUE(icons.starts_with(desktop().runtime->path().string())) << "icons outside the runtime folder: " << icons;
  // Written out whole from the copies the program carries.
  const char* source = std::getenv("VORN_SOURCE_DIR");
  for (const char* name : {"vorn-tray-dark.png", "vorn-tray-light.png"}) {
    auto installed = read_bytes(std::filesystem::path(icons) / name);
    EXPECT_FALSE(installed.empty()) << name << " is not in " << icons;
    // The comparison with the source icons needs VORN_SOURCE_DIR. Without it the test only asks
    // that the files are there and not empty.
    if (source) {
      EXPECT_EQ(installed, read_bytes(std::filesystem::path(source) / "src/host/gtk/icons" / name)) << name;
    }
  }
  EXPECT_EQ(testing::tray_property(item, "XAyatanaLabel"), "Weekly sync in 5 min");

  // A menu set again replaces the layout, and a click on it reaches the handler.
  ASSERT_TRUE(tray.set_menu(
      {MenuItem::item("pause_recording", "Pause Recording"), MenuItem::item("stop_recording", "Stop Recording")}));
  // The old layout may still be read for a while, so the labels are compared on every turn. The
  // last read also leaves in entries the ids of the new menu, which the click below needs.
  ASSERT_TRUE(wait_until([&] {
    entries = testing::read_tray_menu(item);
    return labels_of(entries) == std::vector<std::string>{"Pause Recording", "Stop Recording"};
  }));
  ASSERT_TRUE(testing::click_tray_entry(item, entries[1].id));
  EXPECT_TRUE(wait_until([&] { return !clicked.empty(); }));
  // Exactly one id: the click came through once, and reading the menu did not count as a click.
  EXPECT_EQ(clicked, std::vector<std::string>{"stop_recording"});
}

TEST_F(GtkHostTest, TheSystemThemeAndItsChangesReachTheWindows) {
  auto window = open("main", "main", false);
  ASSERT_TRUE(window);
  std::vector<Theme> heard;
  window->on_event([&](WindowEvent& event) {
    if (event.kind == WindowEvent::Kind::kThemeChanged) heard.push_back(event.theme);
  });
  EXPECT_EQ(app->system_theme().value(), Theme::kLight);
  GtkSettings* settings = gtk_settings_get_default();
  // No wait follows, because GObject runs the notify handlers inside g_object_set. The window's
  // event has to arrive within that call.
  g_object_set(settings, "gtk-application-prefer-dark-theme", TRUE, nullptr);
  EXPECT_EQ(heard, std::vector<Theme>{Theme::kDark});
  EXPECT_EQ(app->system_theme().value(), Theme::kDark);
  EXPECT_EQ(window->theme().value(), Theme::kDark);
  // The preference goes off while the theme's name turns dark, so the name alone must now count as
  // dark. Both are set in one call, which holds its notifications back until both are in place;
  // two calls would pass through a light theme and report it.
  g_object_set(settings, "gtk-application-prefer-dark-theme", FALSE, "gtk-theme-name", "Adwaita-dark", nullptr);
  EXPECT_EQ(heard, std::vector<Theme>{Theme::kDark});  // still dark: nothing to report
  // With the preference already off, a light theme name makes the system light, and that is the
  // second and last report.
  g_object_set(settings, "gtk-theme-name", "Adwaita", nullptr);
  EXPECT_EQ(heard, (std::vector<Theme>{Theme::kDark, Theme::kLight}));
}

TEST_F(GtkHostTest, ThePrimaryMonitorIsTheWholeScreen) {
  auto monitor = app->primary_monitor();
  ASSERT_TRUE(monitor) << monitor.error();
  GdkScreen* screen = gdk_screen_get_default();
  GdkWindow* root = gdk_screen_get_root_window(screen);
  EXPECT_EQ(monitor->rect.x, 0);
  EXPECT_EQ(monitor->rect.y, 0);
  // The root window spans the whole screen, so this holds for a display with a single monitor. GDK
  // measures in logical pixels, which equal the monitor's own at the scale of 1 expected below.
  EXPECT_EQ(int(monitor->rect.width), gdk_window_get_width(root));
  EXPECT_EQ(int(monitor->rect.height), gdk_window_get_height(root));
  EXPECT_EQ(monitor->scale_factor, 1.0);
}

// Closures are posted from a second thread while the loop runs. The exit is posted after the
// hundred others, so if the order is kept, all of them have run by the time run returns.
TEST_F(GtkHostTest, RunEndsWithTheExitCodeAfterClosuresRanInOrder) {
  std::vector<int> order;
  std::thread poster;
  int code = app->run([&] {
    EXPECT_TRUE(app->on_ui_thread());
    poster = std::thread([&] {
      EXPECT_FALSE(app->on_ui_thread());
      // The closure takes its own copy of i, since the loop has moved on by the time it runs.
      for (int i = 0; i < 100; ++i) app->run_on_ui([&order, i] { order.push_back(i); });
      app->run_on_ui([&] { app->exit(7); });
    });
  });
  // The thread may still be returning from its last post when run ends. It uses locals of this
  // test by reference, and a std::thread destroyed while joinable ends the process.
  poster.join();
  EXPECT_EQ(code, 7);
  // Stops the test here on a wrong count, as the loop below indexes all hundred places.
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}

// Asks the X server anew on each call. A window that is not realized has no states, so the answer
// is then false.
bool has_state(GtkWindow* window, const std::string& atom) {
  auto atoms = testing::net_wm_state(window);
  return std::find(atoms.begin(), atoms.end(), atom) != atoms.end();
}

// The labels of a menu bar or menu in order, with "-" for a separator, so that a doubled or stray
// separator shows up in a comparison.
std::vector<std::string> item_labels(GtkWidget* shell) {
  std::vector<std::string> labels;
  GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
  for (GList* it = children; it; it = it->next)
    labels.push_back(GTK_IS_SEPARATOR_MENU_ITEM(it->data) ? "-" : gtk_menu_item_get_label(GTK_MENU_ITEM(it->data)));
  g_list_free(children);
  return labels;
}

// The index counts separators too: in "About vorn", "-", "Settings", index 2 is Settings. Only the
// list is freed; the item still belongs to its menu.
GtkMenuItem* item_at(GtkWidget* shell, size_t index) {
  GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
  auto* item = GTK_MENU_ITEM(g_list_nth_data(children, guint(index)));
  g_list_free(children);
  return item;
}

TEST_F(GtkHostTest, AHiddenWindowIsNeverMappedYetRunsItsPage) {
  auto window = open("main", "main", false);
  ASSERT_TRUE(window);
  // Waiting for the page's report comes first: the loop has turned and the page has run by then,
  // so a window that showed itself on loading would be caught by the checks below.
  EXPECT_EQ(await_report("main", "loaded")["label"], "main");
  EXPECT_FALSE(window->is_visible().value());
  GtkWindow* gtk = testing::find_toplevel("main");
  ASSERT_TRUE(gtk);
  EXPECT_FALSE(gtk_widget_get_mapped(GTK_WIDGET(gtk)));
}

TEST_F(GtkHostTest, AFloatingWindowTakesItsPlaceSizeAndKeepAbove) {
  // A menu is set before the window is made, since otherwise the missing menu bar checked below
  // would prove nothing.
  ASSERT_TRUE(app->app_menu().set_menu({MenuItem::sub("File", {MenuItem::item("library", "Meetings...")})}));
  WindowOptions pill;
  pill.label = "waveform";
  pill.route = "/waveform";
  pill.title = "pill";
  pill.inner_size = LogicalSize{92, 284};
  pill.position = LogicalPosition{1172, 258};
  pill.resizable = false;
  pill.decorations = false;
  pill.transparent = true;
  pill.shadow = false;
  pill.always_on_top = true;
  pill.skip_taskbar = true;
  pill.background_throttling = false;
  auto created = app->create_window(pill);
  ASSERT_TRUE(created) << created.error();
  auto window = *created;
  int moves = 0;
  window->on_event([&](WindowEvent& event) { moves += event.kind == WindowEvent::Kind::kMoved; });
  // An outer_rect that fails counts as not placed yet, so a wait on this goes on instead of
  // reading an empty result.
  auto placed = [&](int32_t x, int32_t y) {
    auto rect = window->outer_rect();
    return rect && rect->x == x && rect->y == y && rect->width == 92 && rect->height == 284;
  };
  GtkWindow* gtk = testing::find_toplevel("pill");
  ASSERT_TRUE(gtk);
  EXPECT_TRUE(wait_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(gtk)) && placed(1172, 258); }))
      << "the pill is not where it was built";
  // Read from the property on the X server, not from what GTK was asked for, and only once the
  // window is mapped.
  EXPECT_TRUE(has_state(gtk, "_NET_WM_STATE_ABOVE"));
  EXPECT_TRUE(has_state(gtk, "_NET_WM_STATE_SKIP_TASKBAR"));
  EXPECT_FALSE(gtk_window_get_decorated(gtk));
  EXPECT_FALSE(testing::find_descendant(GTK_WIDGET(gtk), GTK_TYPE_MENU_BAR)) << "the pill has no menu bar";
  await_report("waveform", "ready");

  ASSERT_TRUE(window->set_position({100, 50}));
  // Both are wanted: the new place as the window reports it, with its size unchanged, and an event
  // that told of a move.
  EXPECT_TRUE(wait_until([&] { return placed(100, 50) && moves > 0; })) << "the pill did not move";
  EXPECT_TRUE(window->set_ignore_cursor_events(true));
  EXPECT_TRUE(window->set_ignore_cursor_events(false));
}

TEST_F(GtkHostTest, OnlyDecoratedWindowsShowTheApplicationMenu) {
  MenuItem about = MenuItem::standard("about");
  about.about = AboutMetadata{"vorn", "0.18.2", std::nullopt, {}};
  // The first submenu has seven entries: four items and three dividers. The test expects services
  // to be dropped along with one of the two dividers around it, which leaves five.
  ASSERT_TRUE(app->app_menu().set_menu(
      {MenuItem::sub("vorn",
                     {about, MenuItem::divider(), MenuItem::item("settings", "Settings\u2026"), MenuItem::divider(),
                      MenuItem::standard("services"), MenuItem::divider(), MenuItem::standard("quit")}),
       MenuItem::sub("File", {MenuItem::item("library", "Meetings..."), MenuItem::standard("close_window")})}));
  std::vector<std::string> clicked;
  app->app_menu().on_menu_event([&](const std::string& id) { clicked.push_back(id); });

  // Four windows cover the cases: library is decorated and resizable, settings has a fixed size,
  // the prompt has no decorations, and onboarding starts with the menu and has it removed.
  auto library = open("library", "Meetings");
  WindowOptions fixed;
  fixed.label = "settings";
  fixed.title = "vorn Settings";
  fixed.resizable = false;
  ASSERT_TRUE(app->create_window(fixed));
  WindowOptions bare;
  bare.label = "meeting-prompt";
  bare.title = "prompt";
  bare.decorations = false;
  ASSERT_TRUE(app->create_window(bare));
  auto onboarding = open("onboarding", "Welcome");
  ASSERT_TRUE(library && onboarding);

  GtkWidget* bar = testing::find_descendant(GTK_WIDGET(testing::find_toplevel("Meetings")), GTK_TYPE_MENU_BAR);
  ASSERT_TRUE(bar) << "a decorated, resizable window shows the menu";
  EXPECT_EQ(item_labels(bar), (std::vector<std::string>{"vorn", "File"}));
  GtkWidget* first = gtk_menu_item_get_submenu(item_at(bar, 0));
  // The other desktops' own items are left out, without doubled separators.
  EXPECT_EQ(item_labels(first), (std::vector<std::string>{"About vorn", "-", "Settings\u2026", "-", "Quit"}));
  EXPECT_TRUE(testing::find_descendant(GTK_WIDGET(testing::find_toplevel("vorn Settings")), GTK_TYPE_MENU_BAR))
      << "a window of a fixed size shows it too";
  EXPECT_FALSE(testing::find_descendant(GTK_WIDGET(testing::find_toplevel("prompt")), GTK_TYPE_MENU_BAR));

  ASSERT_TRUE(onboarding->remove_menu());
  EXPECT_FALSE(testing::find_descendant(GTK_WIDGET(testing::find_toplevel("Welcome")), GTK_TYPE_MENU_BAR));

  // Index 2 is Settings, as the divider at 1 counts. Activating an item runs its handlers before
  // returning, so the id can be checked at once.
  gtk_menu_item_activate(item_at(first, 2));
  EXPECT_EQ(clicked, std::vector<std::string>{"settings"});
  // A predefined item is the host's own: Close Window asks the window to close.
  bool asked = false;
  // Or-ed in, so that a later event, such as the one for the window's end, does not turn the
  // answer back to false.
  library->on_event([&](WindowEvent& event) { asked |= event.kind == WindowEvent::Kind::kCloseRequested; });
  gtk_menu_item_activate(item_at(gtk_menu_item_get_submenu(item_at(bar, 1)), 1));
  EXPECT_TRUE(asked);
  // No handler refused, so the window is gone from the program although this test still holds its
  // handle.
  EXPECT_EQ(app->get_window("library"), nullptr);
  // The list is unchanged from the click on Settings: the predefined item was carried out without
  // reaching the menu handler.
  EXPECT_EQ(clicked, std::vector<std::string>{"settings"});
}

// Every critical and warning GTK and GObject write while it lives.
class GtkComplaints {
 public:
  // Each handler gets a pointer to this object, so the object must stay where it is while it
  // lives. The ids are kept in the order of kDomains, which the destructor relies on to pair them.
  GtkComplaints() {
    for (const char* domain : kDomains)
      ids_.push_back(g_log_set_handler(domain, GLogLevelFlags(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING), note, this));
  }
  // A handler left behind would write into an object that no longer exists at the next warning.
  ~GtkComplaints() {
    for (size_t i = 0; i < ids_.size(); ++i) g_log_remove_handler(kDomains[i], ids_[i]);
  }
  std::vector<std::string> lines;

 private:
  // Static because GLib calls a plain function; self brings the object back. A critical "x" from
  // Gtk is kept as "Gtk-CRITICAL: x". The message is not passed on, so it shows only in the failed
  // comparison.
  static void note(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer self) {
    std::string kind = (level & G_LOG_LEVEL_CRITICAL) ? "-CRITICAL: " : "-WARNING: ";
    static_cast<GtkComplaints*>(self)->lines.push_back(std::string(domain) + kind + message);
  }
  static constexpr const char* kDomains[] = {"Gtk", "GLib-GObject", "Gdk"};
  std::vector<guint> ids_;
};

TEST_F(GtkHostTest, QuittingWithTheMenuBarsMenuOpenIsQuiet) {
  ASSERT_TRUE(app->app_menu().set_menu({MenuItem::sub("File", {MenuItem::item("library", "Meetings...")})}));
  auto library = open("library", "Meetings");
  ASSERT_TRUE(library);
  GtkWindow* gtk = testing::find_toplevel("Meetings");
  ASSERT_TRUE(wait_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(gtk)); }));
  GtkWidget* bar = testing::find_descendant(GTK_WIDGET(gtk), GTK_TYPE_MENU_BAR);
  ASSERT_TRUE(bar);
  GtkWidget* file = GTK_WIDGET(item_at(bar, 0));
  GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(file));
  // The window can be mapped before the item inside it is, and a click needs the item on screen
  // with its allocation settled.
  ASSERT_TRUE(wait_until([&] { return gtk_widget_get_mapped(file); }));
  // A click on "File", as a hand on the mouse does it.
  GtkAllocation place;
  gtk_widget_get_allocation(file, &place);
  int x = 0, y = 0;
  // The allocation is relative to the item's GdkWindow, so that window's origin on the screen is
  // added. With an origin of (100, 50) and an allocation of 40 x 24 at (0, 0), the pointer goes to
  // (120, 62), the middle of the item.
  gdk_window_get_origin(gtk_widget_get_window(file), &x, &y);
  pointer_to(x + place.x + place.width / 2, y + place.y + place.height / 2);
  press_first_button();
  release_first_button();
  ASSERT_TRUE(wait_until([&] { return gtk_widget_get_mapped(submenu); })) << "the menu did not open";

  // Starts listening only now, so that what counts is the teardown and not the opening of the
  // window or the menu.
  GtkComplaints complaints;
  // The test lets go of its own handle first, and then the application is destroyed with the menu
  // still open.
  library.reset();
  app.reset();
  EXPECT_EQ(complaints.lines, std::vector<std::string>{});
}

// The About box draws the program's logo, not the theme's missing-image mark.
TEST_F(GtkHostTest, TheAboutBoxShowsTheLogo) {
  MenuItem about = MenuItem::standard("about");
  about.about = AboutMetadata{"vorn", "0.18.2", std::nullopt, {}};
  ASSERT_TRUE(app->app_menu().set_menu({MenuItem::sub("vorn", {about, MenuItem::standard("quit")})}));
  auto library = open("library", "Meetings");
  ASSERT_TRUE(library);
  GtkWidget* bar = testing::find_descendant(GTK_WIDGET(testing::find_toplevel("Meetings")), GTK_TYPE_MENU_BAR);
  ASSERT_TRUE(bar);
  gtk_menu_item_activate(item_at(gtk_menu_item_get_submenu(item_at(bar, 0)), 0));
  GtkWindow* shown = nullptr;
  // The dialog is found by its title, and the assignment inside the condition keeps the window for
  // the checks that follow.
  ASSERT_TRUE(wait_until([&] { return (shown = testing::find_toplevel("About vorn")) != nullptr; }));
  ASSERT_TRUE(GTK_IS_ABOUT_DIALOG(shown));
  GdkPixbuf* logo = gtk_about_dialog_get_logo(GTK_ABOUT_DIALOG(shown));
  // Wanted only for the failure message: it tells which themed icon would be drawn in place of the
  // logo.
  const gchar* icon_name = gtk_about_dialog_get_logo_icon_name(GTK_ABOUT_DIALOG(shown));
  ASSERT_TRUE(logo) << "no logo: the box draws the icon named " << (icon_name ? icon_name : "(none)");
  EXPECT_EQ(gdk_pixbuf_get_width(logo), 128);
  // At a width of 128 the height is 128 * 1160 / 1332 = 111.47, so 111.
  EXPECT_EQ(gdk_pixbuf_get_height(logo), 111);  // the logo's own proportions, 1332 x 1160
  // Inside the speech bubble, beside its bars: the logo's yellow, opaque.
  ASSERT_EQ(gdk_pixbuf_get_n_channels(logo), 4);
  // The pixel at column 20 of row 30. Rows are stepped by the rowstride, which may include
  // padding, and columns by 4 bytes, which is why the channel count is asserted first.
  const guchar* p = gdk_pixbuf_read_pixels(logo) + 30 * gdk_pixbuf_get_rowstride(logo) + 20 * 4;
  EXPECT_EQ((std::vector<int>{p[0], p[1], p[2], p[3]}), (std::vector<int>{0xff, 0xcc, 0x00, 0xff}));
  // The dialog is a toplevel that GTK keeps until it is destroyed. Left open, it could be found by
  // its title later in the same process.
  gtk_widget_destroy(GTK_WIDGET(shown));
}

TEST_F(GtkHostTest, AWindowCanRefuseToCloseAndKeepsItsPage) {
  auto settings = open("settings", "vorn Settings");
  auto library = open("library", "Meetings");
  ASSERT_TRUE(settings && library);
  settings->on_event([&](WindowEvent& event) {
    if (event.kind != WindowEvent::Kind::kCloseRequested) return;
    // Refusing and hiding are separate steps: the flag keeps the window and its page, and hide
    // takes it off the screen.
    event.prevent_close = true;
    (void)settings->hide();
  });
  GtkWindow* gtk = testing::find_toplevel("vorn Settings");
  // gtk_window_close does nothing for a window that is not realized, so the window has to be up
  // first.
  ASSERT_TRUE(wait_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(gtk)); }));
  await_report("settings", "ready");

  gtk_window_close(gtk);  // the window manager's close button
  // GTK delivers the close from an idle callback, so the loop must turn before the handler runs. A
  // failed is_visible counts as visible, so a window that was destroyed does not pass for a hidden
  // one.
  EXPECT_TRUE(wait_until([&] { return !settings->is_visible().value_or(true); })) << "the window did not hide";
  EXPECT_EQ(app->get_window("settings"), settings);
  app->emit("test://ping", "still there");
  // The answer comes from the page itself, which shows that it was still running and listening
  // while its window was hidden.
  EXPECT_EQ(await_report("settings", "ping"), "still there");

  // Without a refusal the window goes, and so does every trace of it.
  std::vector<WindowEvent::Kind> events;
  library->on_event([&](WindowEvent& event) { events.push_back(event.kind); });
  ASSERT_TRUE(library->close());
  // Both events arrive inside close(), without a turn of the loop: first the question, which
  // nobody refuses here, then the end.
  EXPECT_EQ(events,
            (std::vector<WindowEvent::Kind>{WindowEvent::Kind::kCloseRequested, WindowEvent::Kind::kDestroyed}));
  EXPECT_EQ(app->get_window("library"), nullptr);
  EXPECT_FALSE(testing::find_toplevel("Meetings"));
  // The handle outlives its window, and a call on it answers with an error.
  EXPECT_EQ(library->show().error(), "window not found");
}

}  // namespace
}  // namespace vorn::host::gtk_test
