#pragma once
// Our menu items as GTK menus, shared by the tray and the windows' menu bars.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtk/gtk.h>

#include "src/host/facilities.h"

namespace vorn::host::gtk {

using ClickFn = std::function<void(const std::string& item_id)>;

struct MenuActions {
  ClickFn click;                              // an own item, by its id
  std::function<void(const MenuItem&)> role;  // a predefined item, performed by the host
};

// Appends the items to `shell` (a GtkMenu or a GtkMenuBar) and shows them. Activating
// an item calls the matching action on the UI thread. With `accel` set, items with an
// accelerator get it in that group. Predefined items this desktop does not have are
// left out, and so are the separators that would then stand doubled. UI thread.
void fill_menu(GtkMenuShell* shell, const std::vector<MenuItem>& items, const MenuActions& actions,
               GtkAccelGroup* accel);

// The text of a predefined item here; "" for a role this desktop has no item for
// ("services", "hide_others": other desktops' own menus).
std::string role_text(const MenuItem& item);

struct Accelerator {
  guint key = 0;
  GdkModifierType modifiers = GdkModifierType(0);
};

// "CmdOrCtrl+Q", "Cmd+,", "Shift+Alt+F4": modifiers joined by "+", then one key. Cmd,
// Command, Ctrl, Control and CmdOrCtrl mean Control here (Super is "Super"/"Meta").
// Nothing for an empty or unknown accelerator.
std::optional<Accelerator> parse_accelerator(std::string_view text);

}  // namespace vorn::host::gtk
