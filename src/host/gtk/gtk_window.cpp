/*
 * Builds a GTK top-level window around one web view and an optional menu bar, turns its GTK
 * signals into window events, and takes it all down again. create() runs the steps in a fixed
 * order: widgets, options, signals, then showing. An end that comes from GTK goes through
 * on_destroyed, which fires a last event and tells the platform; shut_down ends the window
 * silently. Both null the widget pointers, and a null window_ is how the other methods know that
 * the window is gone.
 */
#include "src/host/gtk/gtk_window.h"

#include <fmt/format.h>

#include "config/app_context.h"
#include "src/host/gtk/glib_owned.h"
#include "src/host/gtk/gtk_menu.h"
#include "src/host/gtk/gtk_page_box.h"
#include "src/host/gtk/gtk_platform_impl.h"

namespace vorn::host::gtk {

namespace {

constexpr LogicalSize kDefaultSize{800, 600};  // a window built without a size

// The pixels must be exactly width * height * 4 bytes, so a 32 by 32 icon needs 4096; anything
// else leaves the window without this icon. The cast to size_t comes first so that the product is
// computed in that width. g_bytes_new copies the pixels, so the icon need not outlive the call.
void set_window_icon(GtkWindow* window, const WindowIcon& icon) {
  if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != size_t(icon.width) * icon.height * 4) return;
  Owned<GBytes> bytes(g_bytes_new(icon.rgba.data(), icon.rgba.size()));
  Owned<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, int(icon.width),
                                                    int(icon.height), int(icon.width) * 4));
  gtk_window_set_icon(window, pixbuf.get());
}

// The colour is parsed first only as a check: text GDK cannot read never reaches the style rule,
// and the window keeps its theme's background. The provider is added to this window's own style
// context, which holds its own reference after css lets go.
void set_background(GtkWidget* window, const std::string& color) {
  GdkRGBA rgba;
  if (!gdk_rgba_parse(&rgba, color.c_str())) return;
  Owned<GtkCssProvider> css(gtk_css_provider_new());
  std::string rule = fmt::format("window {{ background-color: {}; }}", color);
  gtk_css_provider_load_from_data(css.get(), rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css.get()),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

}  // namespace

GtkHostWindow::GtkHostWindow(GtkPlatform& platform, WindowOptions options)
    : platform_(platform), options_(std::move(options)) {}

Result<std::shared_ptr<GtkHostWindow>> GtkHostWindow::create(GtkPlatform& platform, const WindowOptions& options) {
  // The constructor is private, so make_shared cannot be used. The shared pointer has to exist
  // before build_widgets, because rebuild_menu takes a weak pointer from it.
  std::shared_ptr<GtkHostWindow> window(new GtkHostWindow(platform, options));
  window->build_widgets();
  if (!window->view_) {
    window->shut_down();
    return fail(fmt::format("window {}: the web view could not be created", options.label));
  }
  window->apply_options();
  window->connect_window_signals();
  if (options.visible) gtk_widget_show(window->window_);
  return window;
}

GtkHostWindow::~GtkHostWindow() {
  // shut_down disconnects the signals before it destroys the widget, so on_destroyed, whose
  // shared_from_this would throw at this point, does not run from here.
  if (window_) shut_down();
}

// A window without decorations has no place for a menu bar.
bool GtkHostWindow::wants_menu() const {
  return options_.app_menu && options_.decorations && !menu_removed_ && !platform_.menu_impl().items().empty();
}

void GtkHostWindow::build_widgets() {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  accel_.reset(gtk_accel_group_new());
  gtk_window_add_accel_group(GTK_WINDOW(window_), accel_.get());
  box_ = page_box_new(!options_.resizable);
  gtk_container_add(GTK_CONTAINER(window_), box_);
  gtk_widget_show(box_);
  view_ = make_web_view(platform_, *this, options_);
  if (!view_) return;
  gtk_box_pack_end(GTK_BOX(box_), GTK_WIDGET(view_), TRUE, TRUE, 0);
  gtk_widget_show(GTK_WIDGET(view_));
  rebuild_menu();
}

void GtkHostWindow::rebuild_menu() {
  if (!window_) return;
  drop_menubar();
  if (!wants_menu()) return;
  menubar_ = gtk_menu_bar_new();
  GtkPlatform* platform = &platform_;
  // Weak, so that the menu's actions do not keep the window alive. The pointer that lock() returns
  // lasts until perform_role returns; a window already gone is passed as null.
  std::weak_ptr<GtkHostWindow> weak = weak_from_this();
  MenuActions actions{[platform](const std::string& id) { platform->menu_impl().clicked(id); },
                      [platform, weak](const MenuItem& item) { platform->perform_role(item, weak.lock().get()); }};
  fill_menu(GTK_MENU_SHELL(menubar_), platform_.menu_impl().items(), actions, accel_.get());
  gtk_box_pack_start(GTK_BOX(box_), menubar_, FALSE, FALSE, 0);
  gtk_box_reorder_child(GTK_BOX(box_), menubar_, 0);
  // The bar is shown before it is measured: GTK reports a preferred height of 0 for a hidden
  // widget, and outer_logical_size would then leave the bar out.
  gtk_widget_show(menubar_);
  // The inner size stays; the window grows by the bar.
  if (options_.resizable) {
    LogicalSize outer = outer_logical_size();
    gtk_window_set_default_size(GTK_WINDOW(window_), int(outer.width), int(outer.height));
  }
}

// With no size given and a menu bar 25 high, the result is 800 by 625; without a bar it is 800 by
// 600.
LogicalSize GtkHostWindow::outer_logical_size() const {
  LogicalSize size = options_.inner_size.value_or(kDefaultSize);
  if (menubar_) {
    int natural = 0;
    gtk_widget_get_preferred_height(menubar_, nullptr, &natural);
    size.height += natural;
  }
  return size;
}

void GtkHostWindow::apply_options() {
  auto* window = GTK_WINDOW(window_);
  gtk_window_set_title(window, options_.title.value_or("").c_str());
  set_window_icon(window, platform_.context().default_window_icon);
  // A window the user can resize starts at its inner size and the menu bar; one the user
  // cannot resize is always exactly as big as its page asks and its menu bar, if it has one
  // (see page_box_new).
  LogicalSize inner = options_.inner_size.value_or(kDefaultSize);
  LogicalSize outer = outer_logical_size();
  if (options_.resizable)
    gtk_window_set_default_size(window, int(outer.width), int(outer.height));
  else
    gtk_widget_set_size_request(GTK_WIDGET(view_), int(inner.width), int(inner.height));
  gtk_window_set_resizable(window, options_.resizable);
  gtk_window_set_decorated(window, options_.decorations);
  gtk_window_set_deletable(window, options_.closable);
  gtk_window_set_keep_above(window, options_.always_on_top);
  gtk_window_set_skip_taskbar_hint(window, options_.skip_taskbar);
  gtk_window_set_skip_pager_hint(window, options_.skip_taskbar);
  if (!options_.focused) {
    gtk_window_set_accept_focus(window, FALSE);
    gtk_window_set_focus_on_map(window, FALSE);
  }
  if (options_.transparent) {
    // A visual takes effect only if set before the window is realized, so this has to stay ahead
    // of the first show in create(). On a screen without an RGBA visual the window keeps its
    // default one.
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_)))
      gtk_widget_set_visual(window_, rgba);
    gtk_widget_set_app_paintable(window_, TRUE);
  } else if (options_.background_color) {
    set_background(window_, *options_.background_color);
  }
  if (options_.position) gtk_window_move(window, int(options_.position->x), int(options_.position->y));
  if (options_.center) (void)center();  // without a monitor the window manager places it
}

void GtkHostWindow::connect_window_signals() {
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus), this);
  g_signal_connect(window_, "notify::scale-factor", G_CALLBACK(on_scale), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
}

Status GtkHostWindow::alive() const { return window_ ? ok() : fail("window not found"); }

void GtkHostWindow::fire(WindowEvent& event) {
  // A copy: the handler may replace itself.
  EventHandler handler = handler_;
  // Before on_event has set a handler, and after the window's end has cleared it, events are
  // dropped here.
  if (handler) handler(event);
}

// ---- signals ------------------------------------------------------------------------

gboolean GtkHostWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  (void)static_cast<GtkHostWindow*>(self)->close();  // fails only for a window already gone
  return TRUE;                                       // close() destroys the window itself unless the handler kept it
}

gboolean GtkHostWindow::on_configure(GtkWidget*, GdkEventConfigure* configure, gpointer self) {
  auto* window = static_cast<GtkHostWindow*>(self);
  // The starting values (INT32_MIN and -1) match no real geometry, so the first configure event
  // reports both a move and a resize. Later, going from 800 to 900 wide at the same place reports
  // only a resize. The new values are stored before firing, so a configure event arriving while a
  // handler runs is compared with the current geometry.
  bool moved = configure->x != window->last_x_ || configure->y != window->last_y_;
  bool resized = configure->width != window->last_width_ || configure->height != window->last_height_;
  window->last_x_ = configure->x;
  window->last_y_ = configure->y;
  window->last_width_ = configure->width;
  window->last_height_ = configure->height;
  if (moved) {
    WindowEvent event{WindowEvent::Kind::kMoved};
    window->fire(event);
  }
  if (resized) {
    WindowEvent event{WindowEvent::Kind::kResized};
    window->fire(event);
  }
  return FALSE;
}

gboolean GtkHostWindow::on_focus(GtkWidget*, GdkEventFocus* focus, gpointer self) {
  WindowEvent event{WindowEvent::Kind::kFocused};
  // Serves both focus signals: in is 1 when focus arrives and 0 when it leaves.
  event.focused = focus->in != 0;
  static_cast<GtkHostWindow*>(self)->fire(event);
  return FALSE;
}

void GtkHostWindow::on_scale(GObject*, GParamSpec*, gpointer self) {
  WindowEvent event{WindowEvent::Kind::kScaleFactorChanged};
  static_cast<GtkHostWindow*>(self)->fire(event);
}

void GtkHostWindow::on_destroy(GtkWidget*, gpointer self) { static_cast<GtkHostWindow*>(self)->on_destroyed(); }

// The bar goes while it is still inside the window. Left to the window's own end, the box
// is taken out of the window first; an open menu of the bar then closes with the box as the
// bar's top-level and GTK casts the box to a GtkWindow (a Gtk-CRITICAL at every quit with
// the menu open).
void GtkHostWindow::drop_menubar() {
  if (!menubar_) return;
  GtkWidget* bar = menubar_;
  // Cleared before the calls into GTK, so code they reach already finds no bar, and a second call
  // does nothing.
  menubar_ = nullptr;
  gtk_menu_shell_deactivate(GTK_MENU_SHELL(bar));
  gtk_widget_destroy(bar);
}

void GtkHostWindow::on_destroyed() {
  auto keep = shared_from_this();  // outlives the platform's forgetting of it
  // The window's own handler, which takes its children out, runs after this one.
  drop_menubar();
  if (view_) detach_web_view(view_, *this);
  // GTK may emit destroy more than once for a widget; with the handlers gone, this teardown runs
  // once.
  g_signal_handlers_disconnect_by_data(window_, this);
  window_ = nullptr;
  view_ = nullptr;
  menubar_ = nullptr;
  box_ = nullptr;
  WindowEvent event{WindowEvent::Kind::kDestroyed};
  // The pointers are already null, so a handler that asks for the page's address gets an empty
  // string. The handler is cleared only after it has seen this event.
  fire(event);
  handler_ = nullptr;
  platform_.window_gone(options_.label);
}

void GtkHostWindow::shut_down() {
  handler_ = nullptr;
  if (!window_) return;
  drop_menubar();
  if (view_) detach_web_view(view_, *this);
  // Must come before gtk_widget_destroy: otherwise on_destroyed would run and call window_gone.
  g_signal_handlers_disconnect_by_data(window_, this);
  GtkWidget* widget = window_;
  window_ = nullptr;
  view_ = nullptr;
  menubar_ = nullptr;
  box_ = nullptr;
  gtk_widget_destroy(widget);
}

// Null, sent on a button release, forgets the press. Only the button is reset, so position and
// time mean something only while press_button_ is not 0. A press of another button leaves a
// remembered primary press as it was.
void GtkHostWindow::remember_press(const GdkEventButton* press) {
  if (!press) {
    press_button_ = 0;
    return;
  }
  if (press->button != GDK_BUTTON_PRIMARY) return;
  press_button_ = press->button;
  press_x_ = press->x_root;
  press_y_ = press->y_root;
  press_time_ = press->time;
}

std::string GtkHostWindow::page_uri() const {
  const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
  return uri ? uri : "";
}

// The payload goes into the script as it stands, so it must already be valid JSON: id 7 with [1,2]
// runs runCallback(7, [1,2]). The check in front makes the call do nothing on a page that lacks
// the internals object. Nobody waits for the result, and script errors are not reported back.
void GtkHostWindow::run_page_callback(uint64_t callback_id, const std::string& payload_json) {
  if (!view_) return;
  std::string script = fmt::format("window.__VORN_INTERNALS__ && window.__VORN_INTERNALS__.runCallback({}, {});",
                                   callback_id, payload_json);
  webkit_web_view_evaluate_javascript(view_, script.c_str(), gssize(script.size()), nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
}

}  // namespace vorn::host::gtk
