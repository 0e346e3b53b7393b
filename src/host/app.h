#pragma once
// The application handle: the windows, events, the UI thread, the desktop facilities and
// the handling of every page call. The program's own services are not here: start-up
// builds them (src/services/services.h) and hands them to what uses them.
//
// One App exists per process (tests build their own). It is created on the thread that
// will run the UI loop and lives until that loop has ended.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "src/core/result.h"
#include "src/core/shared_ref.h"
#include "src/host/facilities.h"
#include "src/host/ipc.h"
#include "src/host/platform.h"
#include "src/host/types.h"
#include "src/host/window.h"

namespace vorn {
class Runtime;
class Clock;
class StoreRegistry;
struct AppContext;
}  // namespace vorn

namespace vorn::host {

class PluginHost;

// Sees what happens, in order: the devshell prints it, tests record it.
class AppObserver {
 public:
  virtual ~AppObserver() = default;
  // target is a window label or "*" for every window.
  virtual void event_sent(const std::string& /*event*/, const std::string& /*target*/, const Json& /*payload*/) {}
  virtual void window_created(const std::string& /*label*/) {}
  virtual void window_destroyed(const std::string& /*label*/) {}
};

struct AppServices {
  SharedRef<const AppContext> context;
  SharedRef<Runtime> runtime;
  SharedRef<Clock> clock;
  SharedRef<StoreRegistry> stores;
};

class App {
 public:
  // The program's command handler: returns whether it knows the command; when it does
  // it owns the reply. Called on the UI thread.
  using CommandHandler = std::function<bool(App&, Invocation&, Reply&)>;
  using EventListener = std::function<void(const Json& payload)>;

  App(AppServices services, std::unique_ptr<Platform> platform);
  // Stops the runtime first (its tasks are asked to stop, its workers joined): they use the
  // App and its platform, which go next. Not on a worker of that runtime.
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const AppContext& context() const { return *services_.context; }
  Runtime& runtime() const { return *services_.runtime; }
  Clock& clock() const { return *services_.clock; }
  StoreRegistry& stores() const { return *services_.stores; }

  // Windows. create_window runs on the UI thread; the lookups on any thread.
  Result<std::shared_ptr<Window>> create_window(const WindowOptions& options);
  std::shared_ptr<Window> get_window(std::string_view label) const;
  std::vector<std::string> window_labels() const;

  // Events, from any thread; delivered on the UI thread in the order sent.
  void emit(const std::string& event, Json payload);
  void emit_to(const std::string& label, const std::string& event, Json payload);
  // Back-end listeners hear the events sent to every window (pages' emits included).
  uint64_t listen(std::string event, EventListener listener);
  void unlisten(uint64_t id);

  // Runs the closure on the UI thread: at once when called there, else queued.
  void run_on_ui(std::function<void()> closure);
  bool on_ui_thread() const;

  Tray& tray() { return platform_->tray(); }
  AppMenu& app_menu() { return platform_->app_menu(); }
  Dialogs& dialogs() { return platform_->dialogs(); }
  Notifier& notifier() { return platform_->notifier(); }
  Opener& opener() { return platform_->opener(); }
  Result<Monitor> primary_monitor() { return platform_->primary_monitor(); }
  Result<Theme> system_theme() { return platform_->system_theme(); }
  Platform& platform() { return *platform_; }

  void set_command_handler(CommandHandler handler) { command_handler_ = std::move(handler); }
  void set_observer(AppObserver* observer) { observer_ = observer; }
  AppObserver* observer() const { return observer_; }

  // Handles one page call: permission check, then the host's facilities or the
  // program's commands. UI thread. Exactly one reply reaches `reply`.
  void handle_invoke(Invocation invocation, Reply reply);

  // Runs the UI loop; `on_ready` runs on its first turn. Returns the exit code.
  int run(std::function<void()> on_ready);
  // How long a clean quit waits: `grace` for the work under a hold of the runtime's task
  // group (recordings being written), then `bound` for every task and thread it stopped.
  struct QuitLimits {
    std::chrono::milliseconds grace{5000};
    std::chrono::milliseconds bound{2000};
  };
  void set_quit_limits(QuitLimits limits) { quit_limits_ = limits; }
  // What a clean quit does before it stops any task (saving an open recording); it runs on
  // the runtime and must end within its own bound.
  using BeforeQuit = std::function<boost::asio::awaitable<void>()>;
  void set_before_quit(BeforeQuit step) { before_quit_ = std::move(step); }
  const BeforeQuit& before_quit() const { return before_quit_; }
  // A clean quit with the code (the tray's "quit", the menu's, a signal): while the loop
  // still runs, closes the runtime's task group (task_group.h) within the quit limits on
  // the App's clock, logs what it stopped and what it left, then ends the loop. Later calls
  // do nothing. A platform that ends its loop itself (the devshell's end of input) is a
  // forced quit, which waits for nothing. Any thread.
  void exit(int exit_code);
  // Whether exit() was called. After run() has returned: whether the loop ended cleanly.
  bool quit_cleanly() const { return quit_cleanly_.load(); }

  // Called by the platform on the UI thread after a window is gone.
  void window_destroyed(const std::string& label);

  // What the program does when a window's page is lost (its web process ended) and is
  // loaded again: release what that page held. UI thread.
  using PageLostHandler = std::function<void(App&, const std::string& label)>;
  void set_page_lost_handler(PageLostHandler handler) { page_lost_handler_ = std::move(handler); }
  // Called by the platform on the UI thread when a window's page is gone while the window
  // stays: the page's listeners go with it, and the program hears of it, before the page is
  // loaded again.
  void page_lost(const std::string& label);

  // Page listeners (the event facility), used by the facility commands.
  uint64_t add_page_listener(const std::string& label, std::string event, std::optional<std::string> target,
                             uint64_t callback_id);
  void remove_page_listener(const std::string& label, uint64_t listener_id);

 private:
  struct PageListener {
    std::string event;
    std::optional<std::string> target;  // a window label; nullopt listens to any sender
    uint64_t callback_id;
  };
  void deliver(const std::string& event, const std::optional<std::string>& label, const Json& payload);

  AppServices services_;
  QuitLimits quit_limits_;
  BeforeQuit before_quit_;
  std::unique_ptr<Platform> platform_;
  std::unique_ptr<PluginHost> plugins_;
  CommandHandler command_handler_;
  PageLostHandler page_lost_handler_;
  std::atomic<bool> quit_cleanly_{false};
  AppObserver* observer_ = nullptr;

  mutable std::mutex windows_mutex_;
  std::map<std::string, std::shared_ptr<Window>, std::less<>> windows_;  // guarded by windows_mutex_

  std::mutex listeners_mutex_;
  uint64_t next_listener_id_ = 1;                                            // guarded by listeners_mutex_
  std::map<std::string, std::map<uint64_t, PageListener>> page_listeners_;   // by window; guarded by listeners_mutex_
  std::map<uint64_t, std::pair<std::string, EventListener>> app_listeners_;  // guarded by listeners_mutex_
};

}  // namespace vorn::host
