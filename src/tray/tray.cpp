/*
 * Builds the tray's menus as whole item lists and hands them, with the title and the theme icon,
 * to the host's tray. A featured-meeting change enters at post_tray_featured_refresh, which leads
 * on the UI thread either to a title refresh alone or to a menu rebuild that ends with one. The
 * posted closures read the featured meeting when they run, not when they are posted, while the
 * recording and paused flags travel with the closure. Until create_tray has succeeded, the
 * refreshes leave the host's tray alone.
 */
#include "src/tray/tray.h"

#include "src/core/clock.h"
#include "src/core/text.h"
#include "src/recording_state/recording_state.h"

namespace vorn::tray {

namespace {

using host::MenuItem;

// Unicode white space, as the featured label counts it: a title of no-break or em spaces
// is as blank as one of plain spaces.
bool has_visible_character(const std::string& text) { return !trim_unicode_whitespace(text).empty(); }

std::vector<MenuItem> common_items() {
  return {MenuItem::item(kSettings, "Settings..."), MenuItem::item(kLibrary, "Meetings..."),
          MenuItem::item(kCheckUpdates, "Check for Updates\u2026")};
}

// Returns a copy, so one menu build sees a single consistent meeting even if the writer replaces
// it meanwhile.
std::optional<FeaturedMeeting> featured_meeting(const TrayIcon& tray) {
  return tray.featured ? tray.featured->get() : std::nullopt;
}

bool recording_active(const TrayIcon& tray) { return tray.recording && tray.recording->is_active(); }

// `paused` matters only while `recording` is true; the featured meeting is looked up only for the
// idle layout.
void apply_menu(TrayIcon& tray, bool recording, bool paused) {
  if (!tray.created()) return;
  std::vector<MenuItem> menu =
      recording ? build_recording_tray_menu(paused) : build_idle_tray_menu(tray, featured_meeting(tray));
  (void)tray.app.tray().set_menu(std::move(menu));  // a refused menu keeps the old one
}

}  // namespace

Status create_tray(TrayIcon& tray, host::MenuHandler on_item) {
  host::Tray& icon = tray.app.tray();
  if (auto set = icon.set_menu(build_idle_tray_menu(tray, std::nullopt)); !set) return set;
  if (auto set = icon.set_icon(kLightThemeIcon); !set) return set;
  icon.on_menu_event(std::move(on_item));
  // Set last: a refused menu or icon returns earlier with created() still false, so later
  // refreshes stay no-ops.
  tray.created_.store(true);
  return ok();
}

void set_tray_icon_for_theme(TrayIcon& tray, bool dark) {
  if (!tray.created()) return;
  (void)tray.app.tray().set_icon(dark ? kDarkThemeIcon : kLightThemeIcon);
}

std::vector<MenuItem> build_idle_tray_menu(const TrayIcon& tray, const std::optional<FeaturedMeeting>& featured) {
  std::vector<MenuItem> menu;
  if (featured) {
    const std::optional<std::string>& title = featured->title;
    // The title as stored, not trimmed, when it shows anything at all.
    std::string text = title && has_visible_character(*title) ? *title : "Untitled meeting";
    const auto& texts = tray.texts;
    // Without the texts the time row is still added, with an empty text, so the layout keeps its
    // rows.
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

// Unlike the idle menu, this one offers neither Quit nor the featured meeting.
std::vector<MenuItem> build_recording_tray_menu(bool paused) {
  std::vector<MenuItem> menu;
  menu.push_back(paused ? MenuItem::item(kResumeRecording, "Resume Recording")
                        : MenuItem::item(kPauseRecording, "Pause Recording"));
  menu.push_back(MenuItem::item(kStopRecording, "Stop Recording"));
  menu.push_back(MenuItem::divider());
  for (MenuItem& item : common_items()) menu.push_back(std::move(item));
  return menu;
}

void rebuild_tray_menu(TrayIcon& tray, bool recording, bool paused) {
  tray.app.run_on_ui([&tray, recording, paused] {
    apply_menu(tray, recording, paused);
    // Already on the UI thread here, so the title is refreshed at once, after the menu.
    refresh_tray_featured_label(tray);
  });
}

void refresh_tray_featured_label(TrayIcon& tray) {
  tray.app.run_on_ui([&tray] {
    if (!tray.created()) return;
    // Read from the shared state, not from a rebuild's flags, so a writer should update the state
    // before it asks for a rebuild.
    bool active = recording_active(tray);
    auto featured = featured_meeting(tray);
    // Stays empty while recording or without a meeting or label text; setting it then clears an
    // earlier label.
    std::string text;
    const auto& texts = tray.texts;
    if (!active && featured && texts && texts->label)
      text = texts->label(featured->title, featured->start_at, tray.app.clock().now());
    (void)tray.app.tray().set_title(std::move(text));
  });
}

void run_tray_featured_refresh(TrayIcon& tray, bool changed) {
  // The rebuild below asks for the idle layout, so it must not run while recording. An unchanged
  // meeting still needs a new title, because its relative start moves with the clock.
  if (recording_active(tray) || !changed)
    refresh_tray_featured_label(tray);
  else
    rebuild_tray_menu(tray, false, false);
}

void post_tray_featured_refresh(TrayIcon& tray, bool changed) {
  // Recording is checked inside the closure, so a recording that starts between the post and the
  // run is still seen.
  tray.app.run_on_ui([&tray, changed] { run_tray_featured_refresh(tray, changed); });
}

}  // namespace vorn::tray
