#include "src/main/program.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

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
#include "src/storage/data_root_lock.h"
#include "src/storage/environment.h"
#ifdef VORN_HAVE_GTK_HOST
#include "src/host/gtk/gtk_platform.h"
#endif
#include "src/main/app_menu.h"
#include "src/main/build_services.h"
#include "src/main/setup.h"
#include "src/ui_flows/recording_at_quit.h"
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

// What the program builds from the single-instance lock to the end of its loop. The members
// are destroyed in the reverse of their order here, and that is the teardown after a clean
// quit: the signal watch; the browser pages, let go of by the platform before their server
// stops; the App, which stops the runtime (its tasks asked to stop, its workers joined)
// before its windows and platform go; the services, which the App's handlers and workers
// used; last the data root's lock and the single-instance lock, which a later launch may
// then take.
struct ProgramParts {
  // The browser pages' server and the platform without a display that sends it the pages'
  // traffic.
  struct Pages {
    host::HeadlessPlatform* platform = nullptr;
    std::unique_ptr<host::PagesServer> server;
    Pages() = default;
    Pages(const Pages&) = delete;
    Pages& operator=(const Pages&) = delete;
    ~Pages() {
      if (platform) platform->set_page_channel(nullptr);
    }
  };

  std::unique_ptr<host::SingleInstance> instance;
  std::optional<storage::DataRootLock> data_root;
  std::unique_ptr<const ProgramServices> services;
  std::unique_ptr<host::App> app;
  Pages pages;
  std::optional<boost::asio::signal_set> signals;
  // With test hooks: SIGUSR2 stalls the user-interface thread (VORN_TEST_STALL_UI_ON_SIGUSR2).
  std::optional<boost::asio::signal_set> stall_signal;
};

// The App over the desktop when `kind` wants it and a display opens, else over the
// platform without a display (`headless`, made here when the caller has none); the latter
// is returned too, for the pages.
host::HeadlessPlatform* build_app(ProgramParts& parts, HostKind kind, int argc, char** argv,
                                  const std::shared_ptr<const AppContext>& context,
                                  std::unique_ptr<host::HeadlessPlatform>& headless) {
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
                             make_shared_ref<StoreRegistry>(app_config_dir(context->config.identifier))};
  parts.app = std::make_unique<host::App>(std::move(services), std::move(platform));
  parts.app->set_quit_limits(quit_limits());
  return without_display;
}

// The services, and the handlers of the App that serve from them: the commands, the quit's
// save of an open recording and the application menu. The recording's sound is the back end's
// with or without a display: a recorder page in a browser is fed the same capture.
Status serve_from_services(ProgramParts& parts) {
  host::App& app = *parts.app;
  auto service_parts = default_service_parts();
  if (!service_parts) return fail(service_parts.error());
  parts.services = build_services(app, std::move(*service_parts));
  const Services& services = *parts.services;
  app.set_command_handler(program_command_handler(services));
  app.set_before_quit([&app, &services] { return ui_flows::save_open_recording_before_quit(app, services); });
  if (auto menu = app.app_menu().set_menu(build_app_menu(app)); !menu)
    return fail(fmt::format("build application menu: {}", menu.error()));
  app.app_menu().on_menu_event([&app, &services](const std::string& id) { handle_app_menu_event(app, services, id); });
  return ok();
}

// The browser pages on `port`, carried by the platform without a display.
Status serve_pages(ProgramParts& parts, host::HeadlessPlatform& platform, const AssetTable& assets, uint16_t port) {
  auto server = host::PagesServer::start(platform, assets, port);
  if (!server) return fail(server.error());
  parts.pages.server = std::move(*server);
  parts.pages.platform = &platform;
  platform.set_page_channel(parts.pages.server.get());
  log_line(fmt::format("pages: serving on http://127.0.0.1:{}/", parts.pages.server->port()));
  return ok();
}

#ifdef VORN_TEST_HOOKS
// With VORN_TEST_STALL_UI_ON_SIGUSR2 set to a count of milliseconds, each SIGUSR2 holds the
// user-interface thread for that long, as another X client's server grab holds it: the tests
// show what waits on that thread meanwhile.
void listen_for_stalls(ProgramParts& parts) {
  const char* value = std::getenv("VORN_TEST_STALL_UI_ON_SIGUSR2");
  if (!value || !*value) return;
  auto stall = std::chrono::milliseconds(std::min(10'000L, std::max(0L, std::strtol(value, nullptr, 10))));
  host::App& app = *parts.app;
  parts.stall_signal.emplace(app.runtime().executor(), SIGUSR2);
  struct Rearm {
    host::App& app;
    boost::asio::signal_set& signals;
    std::chrono::milliseconds stall;
    void operator()(const boost::system::error_code& error, int) const {
      if (error) return;
      app.run_on_ui([stall = stall] { std::this_thread::sleep_for(stall); });
      signals.async_wait(*this);
    }
  };
  parts.stall_signal->async_wait(Rearm{app, *parts.stall_signal, stall});
}
#endif

// A later launch's arguments, handed to the UI thread; a signal quits like the tray's quit.
void listen_outside(ProgramParts& parts) {
  host::App& app = *parts.app;
  // Without the socket a later launch cannot reach this process; it still runs.
  auto listening = parts.instance->listen([&app](std::vector<std::string> args, std::string cwd) {
    app.run_on_ui([&app, args = std::move(args), cwd = std::move(cwd)] { on_second_instance(app, args, cwd); });
  });
  if (!listening)
    log_line(fmt::format("single instance: {}; a later launch will not reach this one", listening.error()));
  parts.signals.emplace(app.runtime().executor(), SIGINT, SIGTERM);
  parts.signals->async_wait([&app](const boost::system::error_code& error, int) {
    if (!error) app.exit(0);
  });
#ifdef VORN_TEST_HOOKS
  listen_for_stalls(parts);
#endif
}

// The data root's lock, taken before anything reads or writes the data root (the setup's
// recovery of drafts above all). The single-instance signal only reaches a program of the
// same runtime folder; one started from another session would otherwise run beside it and
// recover its live drafts as a dead program's. False when this start must end: the reason
// is on standard error and, on the desktop, in a dialog.
bool take_data_root_lock(ProgramParts& parts, HostKind kind, int argc, char** argv) {
  auto root = storage::data_root_dir(storage::Environment::process());
  if (!root) return true;  // no data root: every use of it fails on its own
  storage::DataRootLock lock = storage::DataRootLock::take(*root);
  if (lock.refused()) {
    log_line(lock.message());
#ifdef VORN_HAVE_GTK_HOST
    if (kind == HostKind::kDesktop) {
      const bool running = lock.state() == storage::DataRootLockState::kTaken;
      host::show_start_refusal(argc, argv, running ? "Vorn is already running" : "Vorn cannot start", lock.message());
    }
#else
    (void)kind, (void)argc, (void)argv;
#endif
    return false;
  }
  if (!lock.held()) log_line(fmt::format("{}; going on without it", lock.message()));
  parts.data_root.emplace(std::move(lock));
  return true;
}

// From the single-instance lock to the end of the loop; what it builds is in `parts`, so
// that it is gone, in the order of a clean quit's teardown, when it returns.
Ended run_app(HostKind kind, int argc, char** argv, const std::shared_ptr<const AppContext>& context,
              const std::shared_ptr<const AssetTable>& assets, host::Devshell* devshell,
              std::unique_ptr<host::HeadlessPlatform>& headless) {
  ProgramParts parts;
  // A later launch only tells the running process, before it builds anything of its own.
  auto instance = host::SingleInstance::acquire(context->config.identifier, arguments(argc, argv), working_dir());
  if (!instance) {
    log_line(fmt::format("single instance: {}", instance.error()));
    return {1, false};
  }
  if (!(*instance)->primary()) return {0, false};
  parts.instance = std::move(*instance);
  if (!take_data_root_lock(parts, kind, argc, argv)) return {1, false};

  host::HeadlessPlatform* without_display = build_app(parts, kind, argc, argv, context, headless);
  host::App& app = *parts.app;
  if (auto served = serve_from_services(parts); !served) {
    log_line(served.error());
    return {1, false};
  }
  std::optional<uint16_t> port = without_display ? pages_port(kind) : std::nullopt;
  if (port) {
    if (auto served = serve_pages(parts, *without_display, *assets, *port); !served) {
      log_line(served.error());
      return {1, false};
    }
  }
  if (devshell) {
    app.set_observer(devshell);
    devshell->start(stdin);
  }
  listen_outside(parts);

  const Services& services = *parts.services;
  SetupSteps steps = default_setup_steps(services);
  int code = app.run([&app, &services, &steps] {
    if (auto set_up = setup_app(app, services, steps); !set_up) {
      log_line(fmt::format("setup: {}", set_up.error()));
      app.exit(1);
    }
  });
  // A clean quit has stopped every task and thread before the loop ended: returning unwinds
  // the parts. Otherwise what still runs uses them.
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
