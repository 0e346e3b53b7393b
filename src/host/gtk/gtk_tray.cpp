#include <libayatana-appindicator/app-indicator.h>

#include "src/host/gtk/gtk_facilities.h"

#include "src/core/log.h"
#include "src/host/gtk/gerror.h"

namespace vorn::host::gtk {

namespace {

// An id of the menu, searched depth first; false when no own item has it.
bool contains(const std::vector<MenuItem>& items, const std::string& id) {
  for (const MenuItem& item : items) {
    if (item.is_submenu ? contains(item.submenu, id) : (!item.separator && item.id == id)) return true;
  }
  return false;
}

}  // namespace

GtkTray::GtkTray(std::string id, std::string icon_dir) : id_(std::move(id)), icon_dir_(std::move(icon_dir)) {}

GtkTray::~GtkTray() {
  // The indicator lets its menu go before the menu is destroyed.
  if (indicator_) app_indicator_set_status(indicator_.get(), APP_INDICATOR_STATUS_PASSIVE);
  indicator_.reset();
  menu_.reset();
}

Status GtkTray::ensure() {
  if (indicator_) return ok();
  // The indicator asks for the session bus in the background; when that answer comes late (a
  // loaded machine), it tries to export itself on no connection and never shows up. With the
  // bus already open, its answer is the first thing the main loop delivers.
  if (!bus_) {
    GError* error = nullptr;
    bus_.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
    if (!bus_) {
      log_line(take_gerror("tray: no session bus, the tray icon will not show", error));
    }
  }
  indicator_.reset(app_indicator_new(id_.c_str(), icon_.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS));
  if (!indicator_) return fail("tray: the indicator could not be created");
  if (!icon_dir_.empty()) app_indicator_set_icon_theme_path(indicator_.get(), icon_dir_.c_str());
  // The tray host shows nothing without a menu, so an empty one stands in until the
  // program sets its own.
  menu_.reset(GTK_WIDGET(g_object_ref_sink(gtk_menu_new())));
  app_indicator_set_menu(indicator_.get(), GTK_MENU(menu_.get()));
  app_indicator_set_status(indicator_.get(), APP_INDICATOR_STATUS_ACTIVE);
  return ok();
}

Status GtkTray::set_menu(std::vector<MenuItem> items) {
  if (auto made = ensure(); !made) return made;
  // A fresh menu each time: the tray host reads the whole layout again.
  Owned<GtkWidget> menu(GTK_WIDGET(g_object_ref_sink(gtk_menu_new())));
  MenuActions actions{[this](const std::string& id) { activate(id); }, role_};
  fill_menu(GTK_MENU_SHELL(menu.get()), items, actions, nullptr);
  gtk_widget_show(menu.get());
  app_indicator_set_menu(indicator_.get(), GTK_MENU(menu.get()));
  menu_ = std::move(menu);
  items_ = std::move(items);
  return ok();
}

Status GtkTray::set_title(std::string title) {
  if (auto made = ensure(); !made) return made;
  // The text beside the icon is the indicator's label; the guide keeps its width
  // steady while the text changes.
  app_indicator_set_label(indicator_.get(), title.c_str(), title.c_str());
  return ok();
}

Status GtkTray::set_tooltip(std::string tooltip) {
  if (auto made = ensure(); !made) return made;
  app_indicator_set_title(indicator_.get(), tooltip.c_str());
  return ok();
}

Status GtkTray::set_icon(std::string icon) {
  if (icon.empty()) return fail("tray: empty icon name");
  icon_ = std::move(icon);
  if (auto made = ensure(); !made) return made;
  app_indicator_set_icon_full(indicator_.get(), icon_.c_str(), icon_.c_str());
  return ok();
}

bool GtkTray::activate(const std::string& item_id) {
  if (!contains(items_, item_id)) return false;
  if (handler_) handler_(item_id);
  return true;
}

}  // namespace vorn::host::gtk
