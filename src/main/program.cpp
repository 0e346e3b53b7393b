#include "src/main/program.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <boost/asio/signal_set.hpp>

#include "config/app_config.h"
#include "config/config_thread.h"
#include "src/assets/embedded_assets.h"
#include "src/core/clock.h"
#include "src/core/log.h"
#include "src/core/runtime.h"
#include "src/core/settings_store.h"
#include "src/core/task_group.h"
#include "src/core/test_hooks.h"
#include "src/host/app.h"
#include "src/host/headless/devshell.h"
#include "src/host/headless/headless_platform.h"
#include "src/host/headless/pages_server.h"
#include "src/host/single_instance.h"
#ifdef VORN_HAVE_GTK_HOST
#include "src/host/gtk/gtk_platform.h"
#endif
#include "src/commands/recording_at_quit.h"
#include "src/main/app_menu.h"
#include "src/main/build_services.h"
#include "src/main/setup.h"
#include "src/update_manager/program_check.h"

namespace vorn {

namespace {

std::vector<std::string> arguments(int argc, char** argv) { return {argv, argv + argc}; }

std::string working_dir() {
  std::error_code error;
  auto cwd = std::filesystem::current_path(error);
  return error ? std::string() : cwd.string();
}

// The port of the browser pages: VORN_PAGES_PORT (0 picks a free one). Without it the
// devshell serves no pages, while the program without a display always does.
std::optional<uint16_t> pages_port(HostKind kind) {
  const char* value = std::getenv("VORN_PAGES_PORT");
  if (value && *value) {
    char* end = nullptr;
    long port = std::strtol(value, &end, 10);
    if (*end == '\0' && port >= 0 && port <= 65535) return uint16_t(port);
    log_line(fmt::format("pages: VORN_PAGES_PORT={} is not a port; picking a free one", value));
    return 0;
  }
  if (kind == HostKind::kDesktop) return 0;
  return std::nullopt;
}

// The GTK desktop when it is built in and a display can be opened; else nothing, and the
// program runs without a display (with browser pages).
std::unique_ptr<host::Platform> desktop_platform(int& argc, char**& argv, const AppContext& context) {
#ifdef VORN_HAVE_GTK_HOST
  auto gtk = host::make_gtk_platform(argc, argv, context);
  if (gtk) return std::move(*gtk);
  log_line(fmt::format("desktop: {}; running without a display", gtk.error()));
#else
  (void)argc, (void)argv, (void)context;
#endif
  return nullptr;
}

// The process-wide TLS library that every HTTPS and WebSocket connection uses, set up once
// before anything can connect.
bool install_tls_provider() { return OPENSSL_init_ssl(0, nullptr) == 1; }

// How long a clean quit waits for the recordings being written, then for the tasks and
// threads it stopped. VORN_TEST_QUIT_BOUND_MS lengthens the second for a test on a loaded
// machine, where "ended within the bound" must not depend on the scheduler.
host::App::QuitLimits quit_limits() {
  host::App::QuitLimits limits;  // the App's own: 5 s for held work, then 2 s for the rest
  auto bound = test_hook_number(kTestQuitBound);
  if (bound && *bound > 0) limits.bound = std::chrono::milliseconds(*bound);
  return limits;
}

// How the program's loop ended: `looped` is false when it never ran (the code is then that
// of a start that stopped early).
struct Ended {
  int code = 0;
  bool looped = false;
};

// A forced quit leaves the tasks running, and so does a clean one whose tasks outlived its
// bound (the quit's log names them): the process ends here, without waiting for them and
// without unwinding what they use.
[[noreturn]] void end_at_once(host::Devshell* devshell, int code) {
  if (devshell) (void)devshell->finish_stderr();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

// From the single-instance lock to the end of the loop; the App and the services live
// here, so that they are gone when it returns.
Ended run_app(HostKind kind, int argc, char** argv, const std::shared_ptr<const AppContext>& context,
              const std::shared_ptr<const AssetTable>& assets, host::Devshell* devshell,
              std::unique_ptr<host::HeadlessPlatform>& headless) {
  const std::string& identifier = context->config.identifier;

  // A later launch only tells the running process, before it builds anything of its own.
  auto instance = host::SingleInstance::acquire(identifier, arguments(argc, argv), working_dir());
  if (!instance) {
    log_line(fmt::format("single instance: {}", instance.error()));
    return {1, false};
  }
  if (!(*instance)->primary()) return {0, false};

  std::unique_ptr<host::Platform> platform;
  if (kind == HostKind::kDesktop) platform = desktop_platform(argc, argv, *context);
  host::HeadlessPlatform* without_display = nullptr;
  if (!platform) {
    if (!headless) headless = std::make_unique<host::HeadlessPlatform>();
    without_display = headless.get();
    platform = std::move(headless);
  }

  host::AppServices services{SharedRef<const AppContext>(context), make_shared_ref<Runtime>(),
                             make_shared_ref<SystemClock>(),
                             make_shared_ref<StoreRegistry>(app_config_dir(identifier))};
  // Before the App: a return destroys the App, and with it the handlers and the runtime's
  // workers that use these services, before the services themselves.
  std::unique_ptr<const ProgramServices> owned_services;
  host::App app(std::move(services), std::move(platform));
  app.set_quit_limits(quit_limits());
  auto built = build_services(app);
  if (!built) {
    log_line(built.error());
    return {1, false};
  }
  owned_services = std::move(*built);
  const commands::Services& program_services = *owned_services;
  app.set_command_handler(program_command_handler(program_services));
  app.set_before_quit(
      [&app, &program_services] { return commands::save_open_recording_before_quit(app, program_services); });
  if (auto menu = app.app_menu().set_menu(build_app_menu(app)); !menu) {
    log_line(fmt::format("build application menu: {}", menu.error()));
    return {1, false};
  }
  app.app_menu().on_menu_event(
      [&app, &program_services](const std::string& id) { handle_app_menu_event(app, program_services, id); });

  std::unique_ptr<host::PagesServer> pages;
  std::optional<uint16_t> port = without_display ? pages_port(kind) : std::nullopt;
  if (port) {
    auto server = host::PagesServer::start(*without_display, *assets, *port);
    if (!server) {
      log_line(server.error());
      return {1, false};
    }
    pages = std::move(*server);
    without_display->set_page_channel(pages.get());
    log_line(fmt::format("pages: serving on http://127.0.0.1:{}/", pages->port()));
  }
  if (devshell) {
    app.set_observer(devshell);
    devshell->start(stdin);
  }
  // Without the socket a later launch cannot reach this process; it still runs.
  auto listening = (*instance)->listen([&app](std::vector<std::string> args, std::string cwd) {
    app.run_on_ui([&app, args = std::move(args), cwd = std::move(cwd)] { on_second_instance(app, args, cwd); });
  });
  if (!listening)
    log_line(fmt::format("single instance: {}; a later launch will not reach this one", listening.error()));

  // A signal quits like the tray's quit.
  boost::asio::signal_set signals(app.runtime().executor(), SIGINT, SIGTERM);
  signals.async_wait([&app](const boost::system::error_code& error, int) {
    if (!error) app.exit(0);
  });

  SetupSteps steps = default_setup_steps(program_services);
  int code = app.run([&app, &program_services, &steps] {
    if (auto set_up = setup_app(app, program_services, steps); !set_up) {
      log_line(fmt::format("setup: {}", set_up.error()));
      app.exit(1);
    }
  });
  if (without_display) without_display->set_page_channel(nullptr);
  pages.reset();
  // A clean quit has stopped every task and thread before the loop ended: returning unwinds
  // the App (its handlers and workers), then the services they used.
  if (!app.quit_cleanly() || !app.runtime().tasks().running().empty()) end_at_once(devshell, code);
  return {code, true};
}

}  // namespace

int run_program(HostKind kind, int argc, char** argv) {
  // The check an update makes of a new version before it switches to it: handled before
  // anything is built or locked, so that it works beside a running instance.
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::printf("vorn %.*s\n", int(kAppVersion.size()), kAppVersion.data());
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  // After a relaunch the web view's processes of the old image are children of this one.
  update_manager::reap_inherited_children();
  if (!install_tls_provider()) {
    log_line("failed to install the process-wide TLS provider");
    return 1;
  }
  std::unique_ptr<host::Devshell> devshell;
  std::unique_ptr<host::HeadlessPlatform> headless;
  if (kind == HostKind::kDevshell) {
    headless = std::make_unique<host::HeadlessPlatform>();
    devshell = std::make_unique<host::Devshell>(*headless, stdout);
    devshell->capture_stderr();
  }

  // The generated configuration, built on its own thread with a large stack.
  std::shared_ptr<const AssetTable> assets(&embedded_assets(), [](const AssetTable*) {});
  auto context = build_app_context_on_config_thread(assets);
  if (!context) {
    log_line(context.error().message);
    return context.error().exit_code();
  }
  Ended ended = run_app(kind, argc, argv, *context, assets, devshell.get(), headless);
  if (!ended.looped) return ended.code;
  // The App, its workers and the services are gone: every destructor has run.
  log_line("quit: every service released");
  if (devshell && !devshell->finish_stderr()) end_at_once(nullptr, ended.code);
  return ended.code;
}

}  // namespace vorn
