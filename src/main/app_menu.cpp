/*
 * Builds the application menu as a tree of plain values and passes on the ids of chosen items.
 * Standard entries carry only a role name, while the program's own three take their ids from the
 * tray's constants, so a changed constant reaches this menu too. Start-up builds the tree once and
 * gives it to the host; later each chosen id comes back through the event function.
 */
#include "src/main/app_menu.h"

#include "config/app_context.h"
#include "src/tray/tray.h"
#include "src/ui_flows/tray_actions.h"

namespace vorn {

namespace {

using host::MenuItem;

host::AboutMetadata about_metadata(host::App& app) {
  const AppConfig& config = app.context().config;
  host::AboutMetadata about;
  about.name = "vorn";
  about.version = config.version;
  about.copyright = config.bundle.copyright;
  // The publisher is optional; without one the authors list stays empty.
  if (config.bundle.publisher) about.authors.push_back(*config.bundle.publisher);
  return about;
}

}  // namespace

std::vector<MenuItem> build_app_menu(host::App& app) {
  MenuItem about = MenuItem::standard("about");
  about.about = about_metadata(app);
  MenuItem settings = MenuItem::item(tray::kSettings, "Settings\u2026");
  // Set before the return, because the braced lists there copy the item as it is then.
  settings.accelerator = "Cmd+,";
  return {
      MenuItem::sub("vorn", {about, MenuItem::divider(), settings, MenuItem::divider(), MenuItem::standard("services"),
                             MenuItem::divider(), MenuItem::standard("hide"), MenuItem::standard("hide_others"),
                             MenuItem::divider(), MenuItem::standard("quit")}),
      MenuItem::sub("File", {MenuItem::item(tray::kStartRecording, "Start Recording"),
                             MenuItem::item(tray::kLibrary, "Meetings..."), MenuItem::divider(),
                             MenuItem::standard("close_window")}),
      MenuItem::sub("Edit", {MenuItem::standard("undo"), MenuItem::standard("redo"), MenuItem::divider(),
                             MenuItem::standard("cut"), MenuItem::standard("copy"), MenuItem::standard("paste"),
                             MenuItem::standard("select_all")}),
      MenuItem::sub("View", {MenuItem::standard("fullscreen")}),
      MenuItem::sub("Window", {MenuItem::standard("minimize"), MenuItem::standard("maximize"), MenuItem::divider(),
                               MenuItem::standard("close_window")}),
  };
}

// Decides nothing itself: the id goes on unchanged, tagged "app-menu", to the handler in ui_flows.
void handle_app_menu_event(host::App& app, const Services& services, const std::string& id) {
  // Every item of its own is a standard role the host carries out.
  ui_flows::handle_shared_menu_item(app, services, id, "app-menu");
}

}  // namespace vorn
