#pragma once
// The GTK desktop host's platform object (internal to src/host/gtk).
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "src/host/gtk/glib_owned.h"
#include "src/host/gtk/gtk_facilities.h"
#include "src/host/gtk/ui_queue.h"
#include "src/host/platform.h"

namespace vorn {
struct AppContext;
}

namespace vorn::host::gtk {

class GtkHostWindow;

class GtkPlatform final : public Platform {
 public:
  // Opens the display and builds the web context; UI thread (the caller's).
  static Result<std::unique_ptr<GtkPlatform>> create(int& argc, char**& argv, const AppContext& context);
  ~GtkPlatform() override;

  void attach(App& app) override { app_ = &app; }
  Result<std::shared_ptr<Window>> create_window(const WindowOptions& options) override;
  void post(std::function<void()> closure) override { queue_->post(std::move(closure)); }
  bool on_ui_thread() const override { return std::this_thread::get_id() == ui_thread_; }
  int run(std::function<void()> on_ready) override;
  void quit(int exit_code) override;

  Tray& tray() override { return *tray_; }
  AppMenu& app_menu() override { return *menu_; }
  Dialogs& dialogs() override { return dialogs_; }
  Notifier& notifier() override { return notifier_; }
  Opener& opener() override { return opener_; }
  Result<Monitor> primary_monitor() override;
  Result<Theme> system_theme() override { return theme_; }

  // --- For the windows, the scheme handler and tests (UI thread). ---
  App* app() const { return app_; }
  const AppContext& context() const { return context_; }
  WebKitWebContext* web_context() const { return web_context_.get(); }
  const std::string& invoke_key() const { return invoke_key_; }
  GtkAppMenu& menu_impl() { return *menu_; }
  GtkDialogs& dialogs_impl() { return dialogs_; }
  // The window whose web view this is; null for a view that is not ours (any more).
  std::shared_ptr<GtkHostWindow> window_of(WebKitWebView* view) const;
  std::shared_ptr<GtkHostWindow> find_window(const std::string& label) const;
  // The web view of a live window whose page shares the common web process; null when
  // there is none yet.
  WebKitWebView* shared_process_view() const;
  // Called by a window once its widgets are gone.
  void window_gone(const std::string& label);
  // Performs a predefined menu item, for the window whose menu bar holds it (null for
  // the tray's menu).
  void perform_role(const MenuItem& item, GtkHostWindow* window);
  // Re-reads the desktop theme; reports ThemeChanged to every window when it changed.
  void theme_settings_changed();
  // Outlives the platform for callbacks that finish after it (replies, body reads).
  std::weak_ptr<GtkPlatform*> lifetime() const { return lifetime_; }

 private:
  GtkPlatform(const AppContext& context, std::string icon_dir);
  Theme read_theme() const;

  const AppContext& context_;
  App* app_ = nullptr;
  std::thread::id ui_thread_ = std::this_thread::get_id();
  std::shared_ptr<UiQueue> queue_ = std::make_shared<UiQueue>();
  std::shared_ptr<GtkPlatform*> lifetime_;

  Owned<GMainLoop> loop_;
  std::mutex exit_mutex_;
  std::optional<int> exit_code_;  // guarded by exit_mutex_

  Owned<WebKitWebContext> web_context_;
  std::string invoke_key_;
  Theme theme_ = Theme::kLight;
  std::map<std::string, std::shared_ptr<GtkHostWindow>> windows_;  // UI thread

  std::unique_ptr<GtkTray> tray_;
  std::unique_ptr<GtkAppMenu> menu_;
  GtkDialogs dialogs_;
  GtkNotifier notifier_;
  GtkOpener opener_;
};

// Registers the "vorn" scheme on the web context: GET serves the embedded pages, POST
// to the call endpoint carries page calls (gtk_scheme.cpp).
void register_scheme(GtkPlatform& platform, WebKitWebContext* context);

}  // namespace vorn::host::gtk
