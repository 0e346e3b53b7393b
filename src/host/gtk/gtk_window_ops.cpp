// The operations of a window, as the program and the page ask for them.
#include <fmt/format.h>

#include "src/host/gtk/gtk_platform_impl.h"
#include "src/host/gtk/gtk_window.h"

namespace vorn::host::gtk {

Status GtkHostWindow::show() {
  if (auto s = alive(); !s) return s;
  gtk_widget_show(window_);
  return ok();
}

Status GtkHostWindow::hide() {
  if (auto s = alive(); !s) return s;
  gtk_widget_hide(window_);
  return ok();
}

// Focus goes to a window the user can see; a hidden one keeps its state.
Status GtkHostWindow::set_focus() {
  if (auto s = alive(); !s) return s;
  if (gtk_widget_get_visible(window_)) gtk_window_present(GTK_WINDOW(window_));
  return ok();
}

Status GtkHostWindow::unminimize() {
  if (auto s = alive(); !s) return s;
  gtk_window_deiconify(GTK_WINDOW(window_));
  return ok();
}

Status GtkHostWindow::minimize() {
  if (auto s = alive(); !s) return s;
  gtk_window_iconify(GTK_WINDOW(window_));
  return ok();
}

// As the window manager reports it; a window never shown is not minimized.
Result<bool> GtkHostWindow::is_minimized() const {
  if (auto s = alive(); !s) return fail(s.error());
  GdkWindow* gdk = gtk_widget_get_window(window_);
  return bool(gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED));
}

Status GtkHostWindow::close() {
  if (auto s = alive(); !s) return s;
  auto keep = shared_from_this();
  WindowEvent event{WindowEvent::Kind::kCloseRequested};
  fire(event);
  if (event.prevent_close || !window_) return ok();
  return destroy();
}

Status GtkHostWindow::destroy() {
  if (auto s = alive(); !s) return s;
  auto keep = shared_from_this();
  gtk_widget_destroy(window_);  // on_destroyed tells the handler, the platform and the App
  return ok();
}

Status GtkHostWindow::set_position(LogicalPosition position) {
  if (auto s = alive(); !s) return s;
  gtk_window_move(GTK_WINDOW(window_), int(position.x), int(position.y));
  return ok();
}

Status GtkHostWindow::set_size(LogicalSize size) {
  if (auto s = alive(); !s) return s;
  if (size.width <= 0 || size.height <= 0) return fail("window size must be positive");
  options_.inner_size = size;
  // A window the user cannot resize follows its page's size request, larger or smaller (an
  // explicit window size would stay in force as well, and keep it from shrinking).
  if (!options_.resizable) {
    gtk_widget_set_size_request(GTK_WIDGET(view_), int(size.width), int(size.height));
    return ok();
  }
  LogicalSize outer = outer_logical_size();
  gtk_window_resize(GTK_WINDOW(window_), int(outer.width), int(outer.height));
  return ok();
}

// Centred on the primary monitor's work area (the part that panels leave free).
Status GtkHostWindow::center() {
  if (auto s = alive(); !s) return s;
  GdkDisplay* display = gtk_widget_get_display(window_);
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return fail("no monitor to centre the window on");
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  int width = 0, height = 0;
  if (gtk_widget_get_realized(window_)) {
    gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
  } else {
    LogicalSize outer = outer_logical_size();
    width = int(outer.width);
    height = int(outer.height);
  }
  gtk_window_move(GTK_WINDOW(window_), area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
  return ok();
}

Status GtkHostWindow::set_always_on_top(bool on) {
  if (auto s = alive(); !s) return s;
  options_.always_on_top = on;
  gtk_window_set_keep_above(GTK_WINDOW(window_), on);
  return ok();
}

// An empty input shape lets the pointer through to what lies below.
Status GtkHostWindow::set_ignore_cursor_events(bool ignore) {
  if (auto s = alive(); !s) return s;
  ignore_cursor_ = ignore;
  if (ignore) {
    cairo_region_t* nothing = cairo_region_create();
    gtk_widget_input_shape_combine_region(window_, nothing);
    cairo_region_destroy(nothing);
  } else {
    gtk_widget_input_shape_combine_region(window_, nullptr);
  }
  return ok();
}

// The drag starts from the page's last primary press; without a held button there is
// nothing to drag with, which is no error (the press ended before the call arrived).
Status GtkHostWindow::start_dragging() {
  if (auto s = alive(); !s) return s;
  if (press_button_ == 0) return ok();
  gtk_window_begin_move_drag(GTK_WINDOW(window_), int(press_button_), int(press_x_), int(press_y_), press_time_);
  return ok();
}

Status GtkHostWindow::toggle_maximize() {
  if (auto s = alive(); !s) return s;
  if (!options_.resizable || !options_.maximizable) return ok();
  if (gtk_window_is_maximized(GTK_WINDOW(window_)))
    gtk_window_unmaximize(GTK_WINDOW(window_));
  else
    gtk_window_maximize(GTK_WINDOW(window_));
  return ok();
}

Status GtkHostWindow::remove_menu() {
  if (auto s = alive(); !s) return s;
  menu_removed_ = true;
  rebuild_menu();
  return ok();
}

Result<bool> GtkHostWindow::is_visible() const {
  if (auto s = alive(); !s) return fail(s.error());
  return bool(gtk_widget_get_visible(window_));
}

Result<bool> GtkHostWindow::is_focused() const {
  if (auto s = alive(); !s) return fail(s.error());
  return bool(gtk_window_is_active(GTK_WINDOW(window_)));
}

Result<Theme> GtkHostWindow::theme() const {
  if (auto s = alive(); !s) return fail(s.error());
  return platform_.system_theme();
}

Result<double> GtkHostWindow::scale_factor() const {
  if (auto s = alive(); !s) return fail(s.error());
  return double(gtk_widget_get_scale_factor(window_));
}

// The frame's rectangle where the window is on screen; before that, the position and
// size that it will take.
Result<PhysicalRect> GtkHostWindow::outer_rect() const {
  if (auto s = alive(); !s) return fail(s.error());
  int scale = gtk_widget_get_scale_factor(window_);
  GdkWindow* gdk = gtk_widget_get_window(window_);
  GdkRectangle frame{};
  if (gdk && gtk_widget_get_mapped(window_)) {
    gdk_window_get_frame_extents(gdk, &frame);
  } else {
    gtk_window_get_position(GTK_WINDOW(window_), &frame.x, &frame.y);
    gtk_window_get_size(GTK_WINDOW(window_), &frame.width, &frame.height);
  }
  return PhysicalRect{frame.x * scale, frame.y * scale, uint32_t(std::max(frame.width, 0) * scale),
                      uint32_t(std::max(frame.height, 0) * scale)};
}

std::string GtkHostWindow::title() const {
  const char* text = window_ ? gtk_window_get_title(GTK_WINDOW(window_)) : nullptr;
  return text ? text : options_.title.value_or("");
}

}  // namespace vorn::host::gtk
