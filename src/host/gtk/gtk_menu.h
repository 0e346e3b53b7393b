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

// Appends the items to `shell` (a GtkMenu or a GtkMenuBar) and shows them. Activating
// an own item calls `on_click` with its id on the UI thread. With `accel` set, items
// with an accelerator get it in that group. UI thread.
void fill_menu(GtkMenuShell* shell, const std::vector<MenuItem>& items, const ClickFn& on_click, GtkAccelGroup* accel);

struct Accelerator {
  guint key = 0;
  GdkModifierType modifiers = GdkModifierType(0);
};

// "CmdOrCtrl+Q", "Cmd+,", "Shift+Alt+F4": modifiers joined by "+", then one key. Cmd,
// Command, Ctrl, Control and CmdOrCtrl mean Control here (Super is "Super"/"Meta").
// Nothing for an empty or unknown accelerator.
std::optional<Accelerator> parse_accelerator(std::string_view text);

}  // namespace vorn::host::gtk
