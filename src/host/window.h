#pragma once
// A window of the desktop host with its single web view (both carry the same label).
//
// Every operation runs on the UI thread; callers on other threads go through
// App::run_on_ui. Operations on a destroyed window fail with "window not found".
#include <functional>
#include <string>

#include "src/core/result.h"
#include "src/host/types.h"

namespace vorn::host {

class Window {
 public:
  using EventHandler = std::function<void(WindowEvent&)>;

  virtual ~Window() = default;

  virtual const std::string& label() const = 0;
  virtual std::string route() const = 0;

  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Status set_focus() = 0;
  virtual Status unminimize() = 0;
  // Asks the window to close, as the user's close button does: the handler may refuse.
  virtual Status close() = 0;
  // Destroys the window at once; no close request is asked.
  virtual Status destroy() = 0;
  virtual Status set_position(LogicalPosition position) = 0;
  virtual Status set_size(LogicalSize size) = 0;
  virtual Status center() = 0;
  virtual Status set_always_on_top(bool on) = 0;
  virtual Status set_ignore_cursor_events(bool ignore) = 0;
  virtual Status start_dragging() = 0;
  virtual Status toggle_maximize() = 0;
  virtual Status remove_menu() = 0;
  // Iconifies the window; unminimize() brings it back. A host that cannot tell
  // answers is_minimized() with an error, which callers treat as "not minimized".
  virtual Status minimize() { return fail("minimize is not supported by this host"); }
  virtual Result<bool> is_minimized() const { return fail("minimized state is not known to this host"); }

  virtual Result<bool> is_visible() const = 0;
  virtual Result<bool> is_focused() const = 0;
  virtual Result<Theme> theme() const = 0;
  virtual Result<double> scale_factor() const = 0;
  virtual Result<PhysicalRect> outer_rect() const = 0;
  virtual std::string title() const = 0;

  // The window's one event handler; a later call replaces the earlier handler.
  virtual void on_event(EventHandler handler) = 0;

  // Runs a page callback (see docs/page-protocol.md) in this window's page.
  virtual void run_page_callback(uint64_t callback_id, const std::string& payload_json) = 0;
};

}  // namespace vorn::host
