#pragma once
// One program window: a GtkWindow holding an optional menu bar and one WebKitWebView
// whose page is a route of the embedded front end. UI thread only.
#include <memory>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "src/host/gtk/glib_owned.h"
#include "src/host/window.h"

namespace vorn::host::gtk {

class GtkPlatform;

class GtkHostWindow final : public Window, public std::enable_shared_from_this<GtkHostWindow> {
 public:
  // Builds the window and starts loading its page; shows it when the options say so.
  static Result<std::shared_ptr<GtkHostWindow>> create(GtkPlatform& platform, const WindowOptions& options);
  ~GtkHostWindow() override;

  const std::string& label() const override { return options_.label; }
  std::string route() const override { return options_.route; }
  Status show() override;
  Status hide() override;
  Status set_focus() override;
  Status unminimize() override;
  Status close() override;
  Status destroy() override;
  Status set_position(LogicalPosition position) override;
  Status set_size(LogicalSize size) override;
  Status center() override;
  Status set_always_on_top(bool on) override;
  Status set_ignore_cursor_events(bool ignore) override;
  Status start_dragging() override;
  Status toggle_maximize() override;
  Status remove_menu() override;
  Status minimize() override;
  Result<bool> is_minimized() const override;
  Result<bool> is_visible() const override;
  Result<bool> is_focused() const override;
  Result<Theme> theme() const override;
  Result<double> scale_factor() const override;
  Result<PhysicalRect> outer_rect() const override;
  std::string title() const override;
  void on_event(EventHandler handler) override { handler_ = std::move(handler); }
  void run_page_callback(uint64_t callback_id, const std::string& payload_json) override;

  // --- For the platform and the web view's handlers. ---
  GtkPlatform& platform() const { return platform_; }
  GtkWidget* widget() const { return window_; }
  WebKitWebView* web_view() const { return view_; }
  // Whether the page lives in the web process the ordinary windows share (see
  // make_web_view).
  bool shares_process() const { return options_.background_throttling && !options_.own_process; }
  void fire(WindowEvent& event);
  // Builds the menu bar again from the application menu's items (when it has one).
  void rebuild_menu();
  // Ends the window without telling anyone: the platform is going away.
  void shut_down();
  // The last primary press in the page, for a window drag that the page asks for.
  void remember_press(const GdkEventButton* press);
  // The page's address; "" when destroyed.
  std::string page_uri() const;

 private:
  GtkHostWindow(GtkPlatform& platform, WindowOptions options);
  Status alive() const;
  void build_widgets();
  void apply_options();
  bool wants_menu() const;
  LogicalSize outer_logical_size() const;
  void connect_window_signals();
  void on_destroyed();
  void drop_menubar();

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);
  static gboolean on_focus(GtkWidget*, GdkEventFocus*, gpointer self);
  static void on_scale(GObject*, GParamSpec*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);

  GtkPlatform& platform_;
  WindowOptions options_;
  GtkWidget* window_ = nullptr;  // null once destroyed
  GtkWidget* box_ = nullptr;
  GtkWidget* menubar_ = nullptr;
  WebKitWebView* view_ = nullptr;
  Owned<GtkAccelGroup> accel_;
  bool menu_removed_ = false;
  bool ignore_cursor_ = false;
  int last_x_ = INT32_MIN, last_y_ = INT32_MIN, last_width_ = -1, last_height_ = -1;
  // The press that a drag starts from: button, root position and time.
  guint press_button_ = 0;
  gdouble press_x_ = 0, press_y_ = 0;
  guint32 press_time_ = 0;
  EventHandler handler_;
};

// Creates the window's web view: its page script, policies, dialogs and permissions
// (gtk_web_view.cpp).
WebKitWebView* make_web_view(GtkPlatform& platform, GtkHostWindow& window, const WindowOptions& options);
// Detaches the web view's handlers from the window (before either goes).
void detach_web_view(WebKitWebView* view, GtkHostWindow& window);

}  // namespace vorn::host::gtk
