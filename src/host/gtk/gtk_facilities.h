#pragma once
// The desktop facilities besides windows, on GTK: the AppIndicator tray, the
// application menu that decorated windows show, dialogs, notifications over D-Bus and the
// opener.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtk/gtk.h>

#include "src/host/facilities.h"
#include "src/host/gtk/glib_owned.h"
#include "src/host/gtk/gtk_menu.h"

typedef struct _AppIndicator AppIndicator;

namespace vorn::host::gtk {

// The tray icon. The indicator is made on the first call that sets something, so a
// process that never uses the tray never talks to the tray host. UI thread.
class GtkTray final : public Tray {
 public:
  // `id` names the indicator on the session bus; `icon_dir` holds our themed icons.
  GtkTray(std::string id, std::string icon_dir);
  ~GtkTray() override;

  Status set_menu(std::vector<MenuItem> items) override;
  Status set_title(std::string title) override;
  Status set_tooltip(std::string tooltip) override;
  Status set_icon(std::string icon) override;
  void on_menu_event(MenuHandler handler) override { handler_ = std::move(handler); }

  // Clicks an item as the tray host would; false when no item has that id.
  bool activate(const std::string& item_id);
  // Performs the predefined items of the tray's menu (quit, about).
  void set_role_handler(std::function<void(const MenuItem&)> role) { role_ = std::move(role); }

 private:
  Status ensure();

  std::string id_;
  std::string icon_dir_;
  std::string icon_ = "vorn-tray-light";
  Owned<GDBusConnection> bus_;  // held for the indicator, see ensure()
  Owned<AppIndicator> indicator_;
  Owned<GtkWidget> menu_;
  std::vector<MenuItem> items_;
  MenuHandler handler_;
  std::function<void(const MenuItem&)> role_;
};

// The application menu: one set of items, shown as a menu bar by every window that
// has one. Setting new items rebuilds every bar (through `rebuild`). UI thread.
class GtkAppMenu final : public AppMenu {
 public:
  explicit GtkAppMenu(std::function<void()> rebuild) : rebuild_(std::move(rebuild)) {}
  Status set_menu(std::vector<MenuItem> items) override;
  void on_menu_event(MenuHandler handler) override { handler_ = std::move(handler); }

  const std::vector<MenuItem>& items() const { return items_; }
  void clicked(const std::string& item_id) const {
    if (handler_) handler_(item_id);
  }

 private:
  std::function<void()> rebuild_;
  std::vector<MenuItem> items_;
  MenuHandler handler_;
};

// Dialogs belong to the focused window, or to the window given. UI thread.
class GtkDialogs final : public Dialogs {
 public:
  void message(std::string title, std::string text, std::function<void()> done) override;
  void confirm(std::string title, std::string text, std::function<void(bool)> done) override;
  void message_over(GtkWindow* parent, std::string title, std::string text, std::function<void()> done);
  void confirm_over(GtkWindow* parent, std::string title, std::string text, std::function<void(bool)> done);
  void pick_folder(FolderDialogOptions options, std::function<void(std::optional<std::string>)> done) override;
};

// Desktop notifications: org.freedesktop.Notifications on the session bus, called
// asynchronously on the GTK loop, so that a slow or hung service never holds a window.
// notify() and capabilities() may be called from any thread; the rest runs on the UI
// thread. The service's capabilities are asked once, on the first connection, and kept;
// a body with "&", "<" or ">" waits for them and is escaped for a service that reads body
// markup.
class GtkNotifier final : public Notifier {
 public:
  explicit GtkNotifier(std::string app_name);
  ~GtkNotifier() override;
  Status notify(const Notification& notification) override;
  // The desktop asks no permission of its own; a service that fails is logged.
  bool permission_granted() const override { return true; }
  std::optional<std::vector<std::string>> capabilities() const override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Opens addresses and files with the desktop's default handler (GIO), and shows
// items in the file manager over D-Bus. Never runs a shell. Any thread.
class GtkOpener final : public Opener {
 public:
  Status open_url(const std::string& url) override;
  Status open_path(const std::string& path) override;
  Status reveal_item(const std::string& path) override;
};

}  // namespace vorn::host::gtk
