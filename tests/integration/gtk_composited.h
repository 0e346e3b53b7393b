#pragma once
// A desktop of the test process's own, as a user with a compositing window manager has it:
// an X server (Xvfb) whose root window shows one colour and a compositing manager (xcompmgr)
// on it. It is GDK's default display from its start to the end of the process, so the
// windows the tests make are drawn there with their transparency, and no other test's
// windows come in the way of a screenshot. Kept apart from the tests: X's macros clash with
// the test framework's names.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "src/core/result.h"

namespace vorn::testing {

class CompositedDesktop {
 public:
  // The process's desktop, started by the first call (with `root_rgb`, 0xRRGGBB, and the
  // servers' output in `log`); later calls answer the same one. Before GTK is set up it only
  // names the display (gtk_init opens it), after that it is opened and made the default.
  // Fails with the reason when Xvfb or xcompmgr is missing or does not come up. The servers
  // end with the process. UI thread.
  static Result<CompositedDesktop*> get(uint32_t root_rgb, const std::filesystem::path& log);
  ~CompositedDesktop();
  CompositedDesktop(const CompositedDesktop&) = delete;
  CompositedDesktop& operator=(const CompositedDesktop&) = delete;

  // ":N", the X display's name.
  const std::string& name() const { return name_; }
  // What the screen shows in this rectangle, as the compositing manager drew it; the caller
  // owns the picture. Null when it cannot be read.
  GdkPixbuf* grab(int x, int y, int width, int height) const;
  // A key pressed and let go on the keyboard (its X key name: "Escape", "Up", "Return"), and a
  // click of the first button at a place of the screen, as a hand would, through the X
  // server's test extension. Each waits until the server has taken them.
  void press_key(const char* key_name) const;
  void click(int x, int y) const;

  struct Impl;

 private:
  CompositedDesktop() = default;
  static Result<std::unique_ptr<CompositedDesktop>> start(uint32_t root_rgb, const std::filesystem::path& log);
  std::unique_ptr<Impl> impl_;
  std::string name_;
};

// The pixel at (x, y) of a picture, as 0xRRGGBB.
uint32_t pixel_at(GdkPixbuf* picture, int x, int y);

// Writes the picture as "<name>.png" into the folder named by VORN_TEST_SCREENSHOTS, when it
// is set, so that a person can look at what a test saw. Nothing otherwise.
void keep_screenshot(GdkPixbuf* picture, const std::string& name);

}  // namespace vorn::testing
