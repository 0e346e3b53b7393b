/*
 * Finds a window of another process on the X display and feeds pointer motion and first-button
 * events to the server through XTest. The calls share one connection, opened at first use. Each
 * sender queues its event and then syncs, so the server has handled it on return. Without a
 * display they do nothing, or return false or an empty rectangle. A drag is a press, a move in
 * steps and a release.
 */
#include "tests/integration/gtk_pointer.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <cstdlib>

namespace vorn::host::gtk_test {

namespace {

// A connection of this process's own to the tests' display, opened once.
Display* display() {
  static Display* connection = [] {
    const char* name = std::getenv("VORN_TEST_DISPLAY");
    return XOpenDisplay(name ? name : std::getenv("DISPLAY"));
  }();
  return connection;
}

// The owner's process of a top-level window as the toolkit set it (_NET_WM_PID), or -1.
long owner_of(Display* connection, Window window) {
  // True asks for the atom only if it exists already; None then means no client has named this
  // property.
  Atom wm_pid = XInternAtom(connection, "_NET_WM_PID", True);
  if (wm_pid == None) return -1;
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* value = nullptr;
  if (XGetWindowProperty(connection, window, wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                         &value) != Success ||
      !value)
    return -1;
  // Xlib hands over 32-bit items as an array of long, even where long has 64 bits, hence the cast.
  long owner = items == 1 && format == 32 ? *reinterpret_cast<long*>(value) : -1;
  XFree(value);
  return owner;
}

// Sends what was queued and waits until the server has handled it.
void flush(Display* connection) { XSync(connection, False); }

}  // namespace

bool find_window_of(int pid, int width, int height, ScreenRect& found) {
  Display* connection = display();
  if (!connection) return false;
  Window root = DefaultRootWindow(connection), parent = 0, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(connection, root, &root, &parent, &children, &count)) return false;
  bool seen = false;
  // Only direct children of the root are searched, and the first match ends the loop; `found`
  // stays untouched without one.
  for (unsigned i = 0; i < count && !seen; ++i) {
    XWindowAttributes attributes;
    if (owner_of(connection, children[i]) != pid || !XGetWindowAttributes(connection, children[i], &attributes))
      continue;
    if (attributes.map_state != IsViewable || attributes.width != width || attributes.height != height) continue;
    Window child = 0;
    XTranslateCoordinates(connection, children[i], root, 0, 0, &found.x, &found.y, &child);
    found.width = attributes.width;
    found.height = attributes.height;
    seen = true;
  }
  XFree(children);
  return seen;
}

ScreenRect screen_size() {
  Display* connection = display();
  if (!connection) return {};
  Screen* screen = DefaultScreenOfDisplay(connection);
  return {0, 0, WidthOfScreen(screen), HeightOfScreen(screen)};
}

void pointer_to(int x, int y) {
  Display* connection = display();
  if (!connection) return;
  // Screen -1 means the one the pointer is on.
  XTestFakeMotionEvent(connection, -1, x, y, CurrentTime);
  flush(connection);
}

void press_first_button() {
  Display* connection = display();
  if (!connection) return;
  XTestFakeButtonEvent(connection, 1, True, CurrentTime);
  flush(connection);
}

void release_first_button() {
  Display* connection = display();
  if (!connection) return;
  XTestFakeButtonEvent(connection, 1, False, CurrentTime);
  flush(connection);
}

void move_pointer_in_steps(int from_x, int from_y, int to_x, int to_y, int steps, const std::function<void()>& settle) {
  for (int step = 1; step <= steps; ++step) {
    // Multiplying before dividing keeps the integer steps even and the last one exact: 10 to 20 in
    // 4 steps gives 12, 15, 17, 20. The starting point itself is not sent.
    pointer_to(from_x + (to_x - from_x) * step / steps, from_y + (to_y - from_y) * step / steps);
    settle();
  }
}

}  // namespace vorn::host::gtk_test
