#include "src/tray/tray.h"

#include "src/core/clock.h"
#include "src/recording_state/recording_state.h"

namespace vorn::tray {

namespace {

using host::MenuItem;

bool has_visible_character(const std::string& text) {
  return text.find_first_not_of(" \t\n\r\f\v") != std::string::npos;
}

std::vector<MenuItem> common_items() {
  return {MenuItem::item(kSettings, "Settings..."), MenuItem::item(kLibrary, "Meetings..."),
          MenuItem::item(kCheckUpdates, "Check for Updates\u2026")};
}

void apply_menu(host::App& app, bool recording, bool paused) {
  if (!app.state<TrayIcon>()) return;
  std::vector<MenuItem> menu;
  if (recording) {
    menu = build_recording_tray_menu(paused);
  } else {
    auto featured = app.state<FeaturedMeetingState>();
    menu = build_idle_tray_menu(app, featured ? featured->get() : std::nullopt);
  }
  (void)app.tray().set_menu(std::move(menu));  // a refused menu keeps the old one
}

}  // namespace

Status create_tray(host::App& app, host::MenuHandler on_item) {
  if (auto set = app.tray().set_menu(build_idle_tray_menu(app, std::nullopt)); !set) return set;
  if (auto set = app.tray().set_icon(kLightThemeIcon); !set) return set;
  app.tray().on_menu_event(std::move(on_item));
  app.manage(std::make_shared<TrayIcon>());
  return ok();
}

void set_tray_icon_for_theme(host::App& app, bool dark) {
  if (!app.state<TrayIcon>()) return;
  (void)app.tray().set_icon(dark ? kDarkThemeIcon : kLightThemeIcon);
}

std::vector<MenuItem> build_idle_tray_menu(host::App& app, const std::optional<FeaturedMeeting>& featured) {
  std::vector<MenuItem> menu;
  if (featured) {
    const std::optional<std::string>& title = featured->title;
    // The title as stored, not trimmed, when it shows anything at all.
    std::string text = title && has_visible_character(*title) ? *title : "Untitled meeting";
    auto texts = app.state<FeaturedMeetingTexts>();
    std::string time = texts && texts->time_range ? texts->time_range(featured->start_at, featured->end_at) : "";
    menu.push_back(MenuItem::item(kRecordFeatured, std::move(text)));
    menu.push_back(MenuItem::item(kFeaturedTime, std::move(time), false));
    menu.push_back(MenuItem::divider());
  }
  menu.push_back(MenuItem::item(kStartRecording, "Start Recording"));
  menu.push_back(MenuItem::divider());
  for (MenuItem& item : common_items()) menu.push_back(std::move(item));
  menu.push_back(MenuItem::divider());
  menu.push_back(MenuItem::item(kQuit, "Quit vorn"));
  return menu;
}

std::vector<MenuItem> build_recording_tray_menu(bool paused) {
  std::vector<MenuItem> menu;
  menu.push_back(paused ? MenuItem::item(kResumeRecording, "Resume Recording")
                        : MenuItem::item(kPauseRecording, "Pause Recording"));
  menu.push_back(MenuItem::item(kStopRecording, "Stop Recording"));
  menu.push_back(MenuItem::divider());
  for (MenuItem& item : common_items()) menu.push_back(std::move(item));
  return menu;
}

void rebuild_tray_menu(host::App& app, bool recording, bool paused) {
  app.run_on_ui([&app, recording, paused] {
    apply_menu(app, recording, paused);
    refresh_tray_featured_label(app);
  });
}

void refresh_tray_featured_label(host::App& app) {
  app.run_on_ui([&app] {
    if (!app.state<TrayIcon>()) return;
    auto recording = app.state<recording_state::RecordingState>();
    bool active = recording && recording->is_active();
    auto featured_state = app.state<FeaturedMeetingState>();
    auto featured = featured_state ? featured_state->get() : std::nullopt;
    std::string text;
    auto texts = app.state<FeaturedMeetingTexts>();
    if (!active && featured && texts && texts->label) text = texts->label(featured->title, featured->start_at, app.clock().now());
    (void)app.tray().set_title(std::move(text));
  });
}

void run_tray_featured_refresh(host::App& app, bool changed) {
  auto recording = app.state<recording_state::RecordingState>();
  bool active = recording && recording->is_active();
  if (active || !changed) refresh_tray_featured_label(app);
  else rebuild_tray_menu(app, false, false);
}

void post_tray_featured_refresh(host::App& app, bool changed) {
  app.run_on_ui([&app, changed] { run_tray_featured_refresh(app, changed); });
}

}  // namespace vorn::tray
