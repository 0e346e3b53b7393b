#include "src/host/gtk/gtk_platform.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "config/app_context.h"
#include "src/core/log.h"
#include "src/core/text.h"
#include "src/host/app.h"
#include "src/host/gtk/gtk_icons.h"
#include "src/host/gtk/gtk_platform_impl.h"
#include "src/host/gtk/gtk_window.h"
#include "src/host/gtk/old_web_data.h"
#include "src/host/single_instance.h"

namespace vorn::host {

Result<std::unique_ptr<Platform>> make_gtk_platform(int& argc, char**& argv, const AppContext& context) {
  auto platform = gtk::GtkPlatform::create(argc, argv, context);
  if (!platform) return fail(platform.error());
  return std::unique_ptr<Platform>(std::move(*platform));
}

}  // namespace vorn::host

namespace vorn::host::gtk {

namespace {

void on_theme_setting(GObject*, GParamSpec*, gpointer self) {
  static_cast<GtkPlatform*>(self)->theme_settings_changed();
}

// The script engine compiles a function to machine code once it has run 500 times; the
// settings and the other ordinary pages reach that while they start, and the compiler, its
// threads and its code then cost the shared web process about 7 MB for script that never
// runs again. Compiled only from 20000 runs on, what runs while a page starts stays
// interpreted, and what is really hot (the recorder's encoder runs its loops millions of
// times a minute) is compiled a moment later than before. The web processes read the
// engine's options from the environment they inherit, so this is set while the program
// starts, before its workers run and the first web process is launched, and never over a
// value already set.
void tune_script_engine() {
  g_setenv("JSC_thresholdForJITAfterWarmUp", "20000", FALSE);
  g_setenv("JSC_thresholdForJITSoon", "20000", FALSE);
}

}  // namespace

Result<std::unique_ptr<GtkPlatform>> GtkPlatform::create(int& argc, char**& argv, const AppContext& context) {
  // Before GDK opens anything: positions and keep-above only work on X11.
  gdk_set_allowed_backends("x11");
  tune_script_engine();
  if (!gtk_init_check(&argc, &argv)) {
    const char* display = g_getenv("DISPLAY");
    return fail(fmt::format("cannot open display: {}", display && *display ? display : "DISPLAY is not set"));
  }
  const std::string& identifier = context.config.identifier;
  std::string icon_dir = fmt::format("{}/{}-icons", runtime_dir(), identifier);
  if (auto installed = install_icons(icon_dir); !installed) {
    log_line(installed.error());  // the tray falls back to the theme's own icons
    icon_dir.clear();
  }
  std::unique_ptr<GtkPlatform> platform(new GtkPlatform(context, std::move(icon_dir)));
  platform->invoke_key_ = random_hex(16);  // 128 bits: the key only our injected script knows

  // Nothing our pages keep in the engine has to outlive a run: they use no web storage,
  // nothing is cached (the document-viewer model below turns the cache off, and every
  // answer of ours is "no-store"), and the cookies of a picture they show from the service
  // last as long as the run. Data kept in memory spares the network process its databases
  // and their threads.
  Owned<WebKitWebsiteDataManager> data(webkit_website_data_manager_new_ephemeral());
  platform->web_context_.reset(webkit_web_context_new_with_website_data_manager(data.get()));
  webkit_web_context_set_cache_model(platform->web_context(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  register_scheme(*platform, platform->web_context());
  remove_old_web_data(g_get_user_data_dir(), g_get_user_cache_dir(), identifier);

  GtkSettings* settings = gtk_settings_get_default();
  g_signal_connect(settings, "notify::gtk-theme-name", G_CALLBACK(on_theme_setting), platform.get());
  g_signal_connect(settings, "notify::gtk-application-prefer-dark-theme", G_CALLBACK(on_theme_setting), platform.get());
  platform->theme_ = platform->read_theme();
  return platform;
}

GtkPlatform::GtkPlatform(const AppContext& context, std::string icon_dir)
    : context_(context),
      lifetime_(std::make_shared<GtkPlatform*>(this)),
      loop_(g_main_loop_new(nullptr, FALSE)),
      tray_(std::make_unique<GtkTray>(context.config.identifier, std::move(icon_dir))),
      menu_(std::make_unique<GtkAppMenu>([this] {
        for (auto& [label, window] : windows_) window->rebuild_menu();
      })),
      notifier_(context.config.product_name) {
  tray_->set_role_handler([this](const MenuItem& item) { perform_role(item, nullptr); });
}

GtkPlatform::~GtkPlatform() {
  lifetime_.reset();
  app_ = nullptr;  // the App is going away: windows end without telling it
  g_signal_handlers_disconnect_by_data(gtk_settings_get_default(), this);
  auto windows = std::move(windows_);
  for (auto& [label, window] : windows) window->shut_down();
  windows.clear();
  tray_.reset();
  web_context_.reset();
}

Result<std::shared_ptr<Window>> GtkPlatform::create_window(const WindowOptions& options) {
  if (windows_.contains(options.label))
    return fail(fmt::format("a window with the label `{}` already exists", options.label));
  auto window = GtkHostWindow::create(*this, options);
  if (!window) return fail(window.error());
  windows_[options.label] = *window;
  return std::shared_ptr<Window>(*window);
}

std::shared_ptr<GtkHostWindow> GtkPlatform::window_of(WebKitWebView* view) const {
  for (const auto& [label, window] : windows_)
    if (window->web_view() == view) return window;
  return nullptr;
}

WebKitWebView* GtkPlatform::shared_process_view() const {
  for (const auto& [label, window] : windows_)
    if (window->web_view() && window->shares_process()) return window->web_view();
  return nullptr;
}

std::shared_ptr<GtkHostWindow> GtkPlatform::find_window(const std::string& label) const {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

void GtkPlatform::window_gone(const std::string& label) {
  auto it = windows_.find(label);
  if (it == windows_.end()) return;
  auto keep = it->second;
  windows_.erase(it);
  if (app_) app_->window_destroyed(label);
}

int GtkPlatform::run(std::function<void()> on_ready) {
  ui_thread_ = std::this_thread::get_id();
  {
    std::lock_guard lock(exit_mutex_);
    if (exit_code_) return *exit_code_;
  }
  // A quit() from another thread between the check above and the loop's start must
  // still end the loop: the loop looks once more on its first turn.
  std::weak_ptr<GtkPlatform*> alive = lifetime_;
  post([alive, on_ready = std::move(on_ready)] {
    auto self = alive.lock();
    if (!self) return;
    {
      std::lock_guard lock((*self)->exit_mutex_);
      if ((*self)->exit_code_) return g_main_loop_quit((*self)->loop_.get());
    }
    if (on_ready) on_ready();
  });
  g_main_loop_run(loop_.get());
  std::lock_guard lock(exit_mutex_);
  return exit_code_.value_or(0);
}

void GtkPlatform::quit(int exit_code) {
  {
    std::lock_guard lock(exit_mutex_);
    if (!exit_code_) exit_code_ = exit_code;
  }
  g_main_loop_quit(loop_.get());  // thread-safe; wakes the loop
}

Result<Monitor> GtkPlatform::primary_monitor() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return fail("no display");
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  // X servers without a primary output (Xvfb among them) list the primary one first.
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return fail("no monitor");
  GdkRectangle geometry;
  gdk_monitor_get_geometry(monitor, &geometry);
  int scale = gdk_monitor_get_scale_factor(monitor);
  return Monitor{PhysicalRect{geometry.x * scale, geometry.y * scale, uint32_t(geometry.width * scale),
                              uint32_t(geometry.height * scale)},
                 double(scale)};
}

// Dark when the desktop prefers dark applications or its theme is a dark variant
// ("Adwaita-dark", or "Adwaita:dark" through GTK_THEME).
Theme GtkPlatform::read_theme() const {
  gboolean prefer_dark = FALSE;
  gchar* name = nullptr;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name,
               nullptr);
  Owned<gchar> owned_name(name);
  std::string theme = name ? name : "";
  if (const char* forced = g_getenv("GTK_THEME")) theme = forced;
  std::transform(theme.begin(), theme.end(), theme.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  bool dark = prefer_dark || theme.ends_with("-dark") || theme.ends_with(":dark");
  return dark ? Theme::kDark : Theme::kLight;
}

void GtkPlatform::theme_settings_changed() {
  Theme now = read_theme();
  if (now == theme_) return;
  theme_ = now;
  std::vector<std::shared_ptr<GtkHostWindow>> windows;
  for (const auto& [label, window] : windows_) windows.push_back(window);
  for (const auto& window : windows) {
    WindowEvent event{WindowEvent::Kind::kThemeChanged};
    event.theme = now;
    window->fire(event);
  }
}

}  // namespace vorn::host::gtk
