#pragma once
// The fixture of the tests of the program's real pages on the GTK desktop: the program as a
// returning user meets it (the real front end and services, the application menu and the
// setup step, without the background tasks, which would reach for the sound server, the
// cloud and the release feed), on a composited desktop of the process's own whose root
// window shows kDesktop, with ways to run script in a page and to look at the screen.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/app_context.h"
#include "src/host/app.h"
#include "src/host/gtk/gtk_window.h"
#include "src/main/build_services.h"
#include "src/services/services.h"
#include "tests/integration/gtk_composited.h"

namespace vorn::host::gtk_test {

inline constexpr uint32_t kDesktop = 0x2f6fb0;

class ProgramOnGtk : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  gtk::GtkHostWindow* window(const std::string& label) {
    return dynamic_cast<gtk::GtkHostWindow*>(app_->get_window(label).get());
  }
  // Runs `body` as the body of an async function in the page of `label` and returns the
  // value it returns, as JSON (null when the window is gone or the script failed; a failure
  // of the test then, unless `quiet`).
  Json in_page(const std::string& label, const std::string& body, bool quiet = false);
  // Waits until the expression holds in the page (a test's guard, not a timer); a page that is
  // still loading does not answer yet.
  bool page_shows(const std::string& label, const std::string& expression);
  // The window's place and inner size as the X server has them.
  GdkRectangle on_screen(const std::string& label);
  GdkPixbuf* grab(const GdkRectangle& r) { return screen_->grab(r.x, r.y, r.width, r.height); }
  // Pixels that differ between two pictures of a prompt of the same size, but for the rows of
  // its countdown's bar, which drains all the time, and for the rectangle `skip`. A few steps
  // of a colour channel are no difference: the engine draws the shadow at the card's round
  // corners a shade darker or lighter from one repaint to the next.
  static int prompt_pixels_differing(GdkPixbuf* a, GdkPixbuf* b, const std::vector<GdkRectangle>& skip = {});
  // What the screen shows of the prompt `label` once its card is drawn (its dark button
  // shows), or null.
  GdkPixbuf* await_card(const std::string& label);
  // What the screen shows of the prompt `label` once its card is drawn, its faces are loaded,
  // its logo shows, and two screenshots a tenth of a second apart agree; or null.
  GdkPixbuf* settled_prompt(const std::string& label);
  // What the window `label` drew, menu bar and page, whatever lies over it on the screen (the
  // compositing manager keeps each window's picture of its own), after its page's next frame.
  GdkPixbuf* window_shot(const std::string& label);

  std::filesystem::path dir_;
  // The settings store the program starts with (a case may set it before SetUp).
  std::string settings_json_ = R"({"onboarded": true})";
  testing::CompositedDesktop* screen_ = nullptr;
  std::shared_ptr<AppContext> context_;
  std::unique_ptr<App> app_;
  std::unique_ptr<const vorn::ProgramServices> services_;
  std::vector<std::pair<std::string, std::string>> calls_;  // window, command
};

}  // namespace vorn::host::gtk_test
