/*
 * Starts the program inside the test process on a composited desktop, then lets tests query its
 * pages and compare what is drawn. SetUp prepares the directory and settings, then builds the
 * context, platform, app and services in that order, since each needs the ones before it. Script
 * runs asynchronously: in_page starts it and turns the loop until the answer arrives, and
 * page_shows polls through in_page. The picture helpers build on both: settled_prompt waits with
 * await_card, then asks the page for its logo and compares successive shots. Pictures they return
 * belong to the caller, who must unref them.
 */
#include "tests/integration/gtk_program_fixture.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>

#include "src/assets/embedded_assets.h"
#include "src/core/clock.h"
#include "src/core/runtime.h"
#include "src/core/settings_store.h"
#include "src/host/gtk/gtk_platform.h"
#include "src/main/app_menu.h"
#include "src/main/build_services.h"
#include "src/main/setup.h"
#include "tests/integration/gtk_host_fixture.h"
#include "tests/integration/gtk_test_support.h"
#include "tests/support/missing_tool.h"

namespace vorn::host::gtk_test {

using testing::pixel_at;
using testing::wait_until;

void ProgramOnGtk::SetUp() {
  if (!desktop().ready) VORN_SKIP_FOR_MISSING_TOOL("VORN_TEST_DISPLAY is not set: no X display to test on");
  auto index = embedded_assets().find("/index.html");
  // A skip returns from SetUp here, before `app_` exists, so TearDown has to cope with a null app.
  if (!index || std::string(index->begin(), index->end()).find("front end was not built") != std::string::npos)
    GTEST_SKIP() << "the front end was not built; only the placeholder is embedded";
  dir_ = desktop().root / ("program-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
  std::filesystem::create_directories(dir_);
  ::setenv("MORVA_ROOT", (dir_ / "root").c_str(), 1);
  // A user who has seen the onboarding: its window would come up over the others.
  std::ofstream(dir_ / "settings.json") << settings_json_;
  auto screen = testing::CompositedDesktop::get(kDesktop, desktop().root / "composited.log");
  if (!screen) VORN_SKIP_FOR_MISSING_TOOL(screen.error());
  screen_ = *screen;

  // The empty deleter lets a shared_ptr refer to the embedded table without ever freeing it.
  std::shared_ptr<const AssetTable> assets(&embedded_assets(), [](const AssetTable*) {});
  auto built = build_app_context(assets);
  ASSERT_TRUE(built) << built.error();
  context_ = std::make_shared<AppContext>(std::move(*built));
  auto platform = testing::make_test_gtk_platform(*context_, "shell_gtk_test");
  ASSERT_TRUE(platform) << platform.error();
  // The store registry gets the same directory that settings.json was written to, so that file has
  // to be in place by now.
  AppServices services{SharedRef<const AppContext>(context_), make_shared_ref<Runtime>(),
                       make_shared_ref<SystemClock>(), make_shared_ref<StoreRegistry>(dir_)};
  app_ = std::make_unique<App>(std::move(services), std::move(*platform));
  auto program_services = build_services(*app_);
  ASSERT_TRUE(program_services) << program_services.error();
  services_ = std::move(*program_services);
  // The program's handler, noting which window called which command.
  app_->set_command_handler(
      [this, program = program_command_handler(*services_)](App& app, Invocation& call, Reply& reply) {
        // Noted before the program's handler runs, so a command that fails is listed too.
        calls_.emplace_back(call.window_label, call.command);
        return program(app, call, reply);
      });
  ASSERT_TRUE(app_->app_menu().set_menu(build_app_menu(*app_)));
  ASSERT_TRUE(setup_app(*app_, *services_, SetupSteps{}));
}

void ProgramOnGtk::TearDown() {
  // The runtime stops while the services still exist; they go next, and the app they were built
  // from goes last.
  if (app_) app_->runtime().stop(std::chrono::milliseconds(200));
  services_.reset();
  app_.reset();
}

Json ProgramOnGtk::in_page(const std::string& label, const std::string& body, bool quiet) {
  gtk::GtkHostWindow* host = window(label);
  if (!host || !host->web_view()) {
    if (!quiet) ADD_FAILURE() << "no window " << label;
    return nullptr;
  }
  struct Outcome {
    bool done = false;
    std::string json, error;
  };
  // The callback holds a reference of its own through a heap-allocated shared_ptr. If the wait
  // below gives up first, a late answer still writes into a live Outcome and not into a dead stack
  // frame.
  auto outcome = std::make_shared<Outcome>();
  webkit_web_view_call_async_javascript_function(
      host->web_view(), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::shared_ptr<Outcome> o(std::move(*static_cast<std::shared_ptr<Outcome>*>(data)));
        delete static_cast<std::shared_ptr<Outcome>*>(data);
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value) {
          char* text = jsc_value_to_json(value, 0);
          // A value with no JSON text becomes "null", so the parse at the end always has input.
          o->json = text ? text : "null";
          g_free(text);
          g_object_unref(value);
        } else {
          o->error = error ? error->message : "failed";
          if (error) g_error_free(error);
        }
        o->done = true;
      },
      new std::shared_ptr<Outcome>(outcome));
  if (!wait_until([&] { return outcome->done; })) {
    if (!quiet) ADD_FAILURE() << "the page of " << label << " did not answer";
    return nullptr;
  }
  if (!outcome->error.empty()) {
    if (!quiet) ADD_FAILURE() << "in the page of " << label << ": " << outcome->error;
    return nullptr;
  }
  return Json::parse(outcome->json);
}

bool ProgramOnGtk::page_shows(const std::string& label, const std::string& expression) {
  // The double negation turns an element or a string into true, so a bare querySelector works as a
  // condition. A page that gives no answer yields null, which is not true, and is asked again
  // without failing the test.
  return wait_until([&] { return in_page(label, "return !!(" + expression + ");", true) == Json(true); });
}

GdkRectangle ProgramOnGtk::on_screen(const std::string& label) {
  GdkRectangle r{};
  gtk::GtkHostWindow* host = window(label);
  GdkWindow* gdk = host ? gtk_widget_get_window(host->widget()) : nullptr;
  if (!gdk) return r;
  // The geometry call's position is relative to the parent, so only the size is taken from it; the
  // origin call gives the place on the screen. An unrealized window leaves the rectangle all zero.
  gdk_window_get_geometry(gdk, nullptr, nullptr, &r.width, &r.height);
  gdk_window_get_origin(gdk, &r.x, &r.y);
  return r;
}

int ProgramOnGtk::prompt_pixels_differing(GdkPixbuf* a, GdkPixbuf* b, const std::vector<GdkRectangle>& skip) {
  auto apart = [](uint32_t p, uint32_t q) {
    // Each of the three colour channels may be up to 12 apart: 0x1c against 0x28 counts as equal,
    // 0x1c against 0x29 does not.
    for (int shift : {0, 8, 16})
      if (std::abs(int((p >> shift) & 0xff) - int((q >> shift) & 0xff)) > 12) return true;
    return false;
  };
  auto skipped = [&](int x, int y) {
    return std::any_of(skip.begin(), skip.end(), [&](const GdkRectangle& r) {
      // The right and bottom edges are outside: x 10 with width 5 skips columns 10 to 14.
      return x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height;
    });
  };
  int differing = 0;
  for (int y = 0; y < gdk_pixbuf_get_height(a); ++y) {
    // Rows 12 to 17 hold the countdown's bar.
    if (y >= 12 && y < 18) continue;
    for (int x = 0; x < gdk_pixbuf_get_width(a); ++x)
      differing += !skipped(x, y) && apart(pixel_at(a, x, y), pixel_at(b, x, y));
  }
  return differing;
}

GdkPixbuf* ProgramOnGtk::await_card(const std::string& label) {
  GdkPixbuf* drawn = nullptr;
  wait_until([&] {
    gtk::GtkHostWindow* host = window(label);
    if (!host || !gtk_widget_get_mapped(host->widget())) return false;
    GdkRectangle r = on_screen(label);
    GdkPixbuf* shot = grab(r);
    if (!shot) return false;
    int dark = 0;
    // Looks along the middle row, right half only: in a window 400 wide, columns 200 to 399. More
    // than 20 pixels of exactly the button's colour count as drawn, so a few stray dark ones do
    // not.
    for (int x = r.width / 2; x < r.width; ++x) dark += pixel_at(shot, x, r.height / 2) == 0x1c1c1cu;
    if (dark > 20)
      drawn = shot;
    else
      g_object_unref(shot);
    return drawn != nullptr;
  });
  return drawn;
}

GdkPixbuf* ProgramOnGtk::settled_prompt(const std::string& label) {
  GdkPixbuf* card = await_card(label);
  if (!card) return nullptr;
  // This shot only proved that the button is there; the comparison below takes fresh ones.
  g_object_unref(card);
  if (!page_shows(label, "document.fonts.status === 'loaded' && document.querySelector('.logo')")) return nullptr;
  // Rounded to whole numbers because the values are read back as int and used directly as pixel
  // positions in the screenshots.
  Json logo = in_page(label,
                      "const r = document.querySelector('.logo').getBoundingClientRect();"
                      "return [r.x, r.y, r.width, r.height].map(Math.round);");
  auto logo_drawn = [&](GdkPixbuf* shot) {
    int drawn = 0;
    for (int y = logo[1].get<int>(); y < logo[1].get<int>() + logo[3].get<int>(); ++y)
      for (int x = logo[0].get<int>(); x < logo[0].get<int>() + logo[2].get<int>(); ++x)
        drawn += pixel_at(shot, x, y) != 0xf7f6f4u;  // the card's face
    return drawn > 20;
  };
  GdkPixbuf* last = nullptr;
  GdkPixbuf* settled = nullptr;
  auto last_at = std::chrono::steady_clock::now();
  wait_until([&] {
    // The wait may poll faster than the page repaints; without this pause two shots of the same
    // frame would pass as settled.
    if (last && std::chrono::steady_clock::now() - last_at < std::chrono::milliseconds(100)) return false;
    GdkPixbuf* now = grab(on_screen(label));
    if (!now) return false;
    // The height is checked first because the pixel comparison walks the older picture's rows over
    // both. A prompt that is still growing therefore just waits for another round.
    bool same = last && gdk_pixbuf_get_height(last) == gdk_pixbuf_get_height(now) && logo_drawn(now) &&
                prompt_pixels_differing(last, now) == 0;
    if (last) g_object_unref(last);
    last = now;
    last_at = std::chrono::steady_clock::now();
    // Takes a second reference, since the one in `last` is dropped after the wait; the caller is
    // left with exactly one.
    if (same) settled = g_object_ref(now);
    return same;
  });
  if (last) g_object_unref(last);
  return settled;
}

GdkPixbuf* ProgramOnGtk::window_shot(const std::string& label) {
  // The inner callback runs a frame after the outer one, so changes made before this call have had
  // a frame to be drawn in.
  in_page(label, "await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));");
  GdkWindow* gdk = gtk_widget_get_window(window(label)->widget());
  // Reads the window's own contents, not the root's, so the picture starts at 0, 0 of the window
  // wherever it stands.
  return gdk_pixbuf_get_from_window(gdk, 0, 0, gdk_window_get_width(gdk), gdk_window_get_height(gdk));
}

}  // namespace vorn::host::gtk_test
