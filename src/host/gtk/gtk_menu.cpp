/*
 * Turns menu items into GTK widgets and shortcut texts into key codes. fill_menu builds its
 * entries with make_item, which calls fill_menu again for a submenu, so one set of actions and one
 * accelerator group reach the whole tree. Each clickable widget carries its own copy of its item
 * and the actions, and on_activate picks the action from that copy. Shortcuts pass through
 * parse_accelerator, where key_of resolves the last part.
 */
#include "src/host/gtk/gtk_menu.h"

#include <algorithm>
#include <cctype>
#include <map>

namespace vorn::host::gtk {

namespace {

struct ItemData {
  MenuItem item;  // without its submenu
  MenuActions actions;
};

void on_activate(GtkMenuItem*, gpointer data) {
  auto* entry = static_cast<ItemData*>(data);
  // Copies: the action may rebuild the menu, which frees `entry`.
  MenuItem item = entry->item;
  MenuActions actions = entry->actions;
  // A predefined item never falls back to `click`, even when no role handler is set.
  if (!item.predefined.empty()) {
    if (actions.role) actions.role(item);
  } else if (actions.click) {
    actions.click(item.id);
  }
}

// Shortcuts of predefined items; the edit commands keep the web view's own keys.
std::string role_accelerator(const std::string& role) {
  if (role == "quit") return "Ctrl+Q";
  if (role == "close_window") return "Ctrl+W";
  if (role == "fullscreen") return "F11";
  return "";
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return out;
}

// Key names that are not a single character nor a GDK key name as written.
guint named_key(const std::string& name) {
  static const std::map<std::string, guint> keys = {
      {"plus", GDK_KEY_plus},      {"space", GDK_KEY_space},         {"tab", GDK_KEY_Tab},
      {"enter", GDK_KEY_Return},   {"return", GDK_KEY_Return},       {"escape", GDK_KEY_Escape},
      {"esc", GDK_KEY_Escape},     {"backspace", GDK_KEY_BackSpace}, {"delete", GDK_KEY_Delete},
      {"up", GDK_KEY_Up},          {"down", GDK_KEY_Down},           {"left", GDK_KEY_Left},
      {"right", GDK_KEY_Right},    {"home", GDK_KEY_Home},           {"end", GDK_KEY_End},
      {"pageup", GDK_KEY_Page_Up}, {"pagedown", GDK_KEY_Page_Down},  {"comma", GDK_KEY_comma},
  };
  auto it = keys.find(name);
  return it == keys.end() ? 0 : it->second;
}

// Looks a key up in order: single character, our names, F1 to F24, then GDK's own names. Returns 0
// when nothing matches. A single letter is lowered, so "Q" and "q" give the same key.
guint key_of(std::string_view text) {
  if (text.size() == 1) return gdk_unicode_to_keyval(gunichar(std::tolower(static_cast<unsigned char>(text[0]))));
  std::string name = lower(text);
  if (guint key = named_key(name)) return key;
  if (name.size() >= 2 && name[0] == 'f' && std::all_of(name.begin() + 1, name.end(), ::isdigit)) {
    // "f12" gives n = 12 and so GDK_KEY_F1 + 11, as the function keys' codes are consecutive.
    int n = std::stoi(name.substr(1));
    if (n >= 1 && n <= 24) return GDK_KEY_F1 + guint(n - 1);
  }
  // The text as written, not the lowered name: GDK's names are case-sensitive, so "Insert" is
  // found and "insert" is not.
  guint key = gdk_keyval_from_name(std::string(text).c_str());
  return key == GDK_KEY_VoidSymbol ? 0 : key;
}

// The item's widget; null for a predefined item that this desktop does not have.
GtkWidget* make_item(const MenuItem& item, const MenuActions& actions, GtkAccelGroup* accel) {
  if (item.separator) return gtk_separator_menu_item_new();
  std::string text = item.predefined.empty() ? item.text : role_text(item);
  // Only a predefined item is dropped for want of a text; an own item with an empty label still
  // gets its widget.
  if (text.empty() && !item.predefined.empty()) return nullptr;
  GtkWidget* widget = gtk_menu_item_new_with_label(text.c_str());
  gtk_widget_set_sensitive(widget, item.enabled);
  // A submenu's parent item returns without an "activate" handler, so opening it never runs an
  // action.
  if (item.is_submenu) {
    GtkWidget* submenu = gtk_menu_new();
    if (accel) gtk_menu_set_accel_group(GTK_MENU(submenu), accel);
    fill_menu(GTK_MENU_SHELL(submenu), item.submenu, actions, accel);
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), submenu);
    return widget;
  }
  MenuItem kept = item;
  kept.submenu.clear();
  g_signal_connect_data(
      widget, "activate", G_CALLBACK(on_activate), new ItemData{std::move(kept), actions},
      [](gpointer data, GClosure*) { delete static_cast<ItemData*>(data); }, GConnectFlags(0));
  // A predefined item's own `accelerator` field is ignored: "quit" has Ctrl+Q whatever it says.
  std::string accelerator = item.predefined.empty() ? item.accelerator : role_accelerator(item.predefined);
  if (accel) {
    if (auto shortcut = parse_accelerator(accelerator))
      gtk_widget_add_accelerator(widget, "activate", accel, shortcut->key, shortcut->modifiers, GTK_ACCEL_VISIBLE);
  }
  return widget;
}

}  // namespace

std::string role_text(const MenuItem& item) {
  static const std::map<std::string, std::string> texts = {
      {"hide", "Hide"},
      {"quit", "Quit"},
      {"close_window", "Close Window"},
      {"undo", "Undo"},
      {"redo", "Redo"},
      {"cut", "Cut"},
      {"copy", "Copy"},
      {"paste", "Paste"},
      {"select_all", "Select All"},
      {"fullscreen", "Toggle Full Screen"},
      {"minimize", "Minimize"},
      {"maximize", "Maximize"},
  };
  if (item.predefined == "about")
    return item.about && !item.about->name.empty() ? "About " + item.about->name : "About";
  auto it = texts.find(item.predefined);
  return it == texts.end() ? "" : it->second;
}

void fill_menu(GtkMenuShell* shell, const std::vector<MenuItem>& items, const MenuActions& actions,
               GtkAccelGroup* accel) {
  GtkWidget* last = nullptr;  // the last item appended, to drop doubled separators
  for (const MenuItem& item : items) {
    // Drops a separator at the start or right after another. `last` counts only appended widgets,
    // so with "services" between two separators the list A, separator, services, separator, B ends
    // up as A, separator, B.
    if (item.separator && (!last || GTK_IS_SEPARATOR_MENU_ITEM(last))) continue;
    GtkWidget* widget = make_item(item, actions, accel);
    if (!widget) continue;
    gtk_menu_shell_append(shell, widget);
    gtk_widget_show(widget);
    last = widget;
  }
  // A separator is known to be the last item only after the loop, so a trailing one is removed
  // here.
  if (last && GTK_IS_SEPARATOR_MENU_ITEM(last)) gtk_widget_destroy(last);
}

std::optional<Accelerator> parse_accelerator(std::string_view text) {
  if (text.empty()) return std::nullopt;
  Accelerator out;
  // The key is the part after the last "+", unless the text ends in "+" ("Ctrl++").
  size_t split = text.size() > 1 && text.back() == '+' ? text.size() - 2 : text.rfind('+');
  // "Ctrl++" has 6 characters, so split is 4: the key is "+" and the modifiers are "Ctrl". Without
  // any "+" the whole text is the key.
  std::string_view key = split == std::string_view::npos ? text : text.substr(split + 1);
  std::string_view mods = split == std::string_view::npos ? std::string_view() : text.substr(0, split);
  while (!mods.empty()) {
    size_t plus = mods.find('+');
    std::string mod = lower(mods.substr(0, plus));
    if (mod == "cmd" || mod == "command" || mod == "ctrl" || mod == "control" || mod == "cmdorctrl" ||
        mod == "commandorcontrol")
      out.modifiers = GdkModifierType(out.modifiers | GDK_CONTROL_MASK);
    else if (mod == "shift")
      out.modifiers = GdkModifierType(out.modifiers | GDK_SHIFT_MASK);
    else if (mod == "alt" || mod == "option")
      out.modifiers = GdkModifierType(out.modifiers | GDK_MOD1_MASK);
    else if (mod == "super" || mod == "meta")
      out.modifiers = GdkModifierType(out.modifiers | GDK_SUPER_MASK);
    else
      return std::nullopt;
    if (plus == std::string_view::npos) break;
    mods.remove_prefix(plus + 1);
  }
  out.key = key_of(key);
  if (out.key == 0) return std::nullopt;
  return out;
}

}  // namespace vorn::host::gtk
