#pragma once
// What a desktop implementation (GTK, headless) provides to App. App owns the
// platform; the platform calls back into App for window ends and page calls.
#include <functional>
#include <memory>

#include "src/core/result.h"
#include "src/host/facilities.h"
#include "src/host/types.h"
#include "src/host/window.h"

namespace vorn::host {

class App;

class Platform {
 public:
  virtual ~Platform() = default;

  // Called once by App before anything else.
  virtual void attach(App& app) = 0;

  // UI thread only.
  virtual Result<std::shared_ptr<Window>> create_window(const WindowOptions& options) = 0;

  // Queues a closure for the UI thread (first in, first out). Any thread.
  virtual void post(std::function<void()> closure) = 0;
  virtual bool on_ui_thread() const = 0;

  // Runs the UI loop on the calling thread, which becomes the UI thread; `on_ready`
  // runs on the loop's first turn. Returns the exit code given to quit().
  virtual int run(std::function<void()> on_ready) = 0;
  // Ends the loop. Any thread.
  virtual void quit(int exit_code) = 0;

  virtual Tray& tray() = 0;
  virtual AppMenu& app_menu() = 0;
  virtual Dialogs& dialogs() = 0;
  virtual Notifier& notifier() = 0;
  virtual Opener& opener() = 0;
  virtual Result<Monitor> primary_monitor() = 0;
  // The system's light or dark theme.
  virtual Result<Theme> system_theme() = 0;
};

}  // namespace vorn::host
