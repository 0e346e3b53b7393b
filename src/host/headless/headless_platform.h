#pragma once
// The host without a display. Windows are records with the state a desktop would
// show; tray, menus, dialogs, notifications and the opener record what they were asked
// and answer from a script. With a pages server attached, each window's page runs in a
// browser over 127.0.0.1 and is driven exactly like a web view's.
//
// Maintained code, not a test hack: the devshell and the browser tests run the real
// program on it.
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/host/platform.h"

namespace vorn::host {

class HeadlessWindow;

// Where a window's page runs: the pages server connects a browser page here.
class PageChannel {
 public:
  virtual ~PageChannel() = default;
  // The page's address for a window, or "" when pages are not served.
  virtual std::string window_url(const std::string& label) = 0;
  virtual void window_created(const std::string& label) = 0;
  virtual void window_destroyed(const std::string& label) = 0;
  // Sends {"cb": id, "payload": ...} to the window's page if one is connected.
  virtual void run_page_callback(const std::string& label, uint64_t callback_id, const std::string& payload_json) = 0;
};

struct TrayRecord {
  std::string title;
  std::string tooltip;
  std::string icon;
  std::vector<MenuItem> items;
};

class HeadlessPlatform final : public Platform {
 public:
  HeadlessPlatform();
  ~HeadlessPlatform() override;

  void attach(App& app) override { app_ = &app; }
  Result<std::shared_ptr<Window>> create_window(const WindowOptions& options) override;
  void post(std::function<void()> closure) override;
  bool on_ui_thread() const override;
  int run(std::function<void()> on_ready) override;
  void quit(int exit_code) override;
  // Runs the closures queued so far, without waiting for more (tests drive the loop
  // with it). UI thread. Answers how many ran.
  size_t drain();

  Tray& tray() override;
  AppMenu& app_menu() override;
  Dialogs& dialogs() override;
  Notifier& notifier() override;
  Opener& opener() override;
  Result<Monitor> primary_monitor() override { return monitor_; }
  Result<Theme> system_theme() override { return theme_; }

  // --- What the devshell and tests drive and read (UI thread unless said). ---
  void set_page_channel(PageChannel* channel) { pages_ = channel; }
  PageChannel* page_channel() const { return pages_; }
  App& app() const { return *app_; }
  // The answer the next dialog gets: a bool for a confirm, a path or null for a chooser.
  void queue_dialog_answer(nlohmann::ordered_json answer);
  // Clicks a tray or application-menu item; false when no item has that id.
  bool click_tray_item(const std::string& id);
  bool click_menu_item(const std::string& id);
  // The user's close button: the handler may refuse.
  Status request_close(const std::string& label);
  TrayRecord tray_record() const;
  std::vector<Notification> notifications() const;
  std::vector<std::string> opened() const;  // addresses and paths handed to the opener
  void set_notification_observer(std::function<void(const Notification&)> observer);
  void set_theme(Theme theme);  // reports ThemeChanged to every window
  void set_primary_monitor(Monitor monitor) { monitor_ = monitor; }
  std::vector<std::shared_ptr<HeadlessWindow>> windows() const;

  // Called by HeadlessWindow on destruction (UI thread).
  void forget_window(const std::string& label);

 private:
  class HeadlessTray;
  class HeadlessMenu;
  class HeadlessDialogs;
  class HeadlessNotifier;
  class HeadlessOpener;

  App* app_ = nullptr;
  PageChannel* pages_ = nullptr;
  std::thread::id ui_thread_;

  mutable std::mutex queue_mutex_;
  std::condition_variable queue_cv_;
  std::deque<std::function<void()>> queue_;  // guarded by queue_mutex_
  std::optional<int> exit_code_;             // guarded by queue_mutex_

  std::map<std::string, std::shared_ptr<HeadlessWindow>> windows_;  // UI thread
  Monitor monitor_{{0, 0, 1920, 1080}, 1.0};
  Theme theme_ = Theme::kLight;
  std::unique_ptr<HeadlessTray> tray_;
  std::unique_ptr<HeadlessMenu> menu_;
  std::unique_ptr<HeadlessDialogs> dialogs_;
  std::unique_ptr<HeadlessNotifier> notifier_;
  std::unique_ptr<HeadlessOpener> opener_;
};

class HeadlessWindow final : public Window, public std::enable_shared_from_this<HeadlessWindow> {
 public:
  HeadlessWindow(HeadlessPlatform& platform, WindowOptions options, Monitor monitor);

  const std::string& label() const override { return options_.label; }
  std::string route() const override { return options_.route; }
  Status show() override;
  Status hide() override;
  Status set_focus() override;
  Status unminimize() override;
  Status close() override;
  Status destroy() override;
  Status set_position(LogicalPosition position) override;
  Status set_size(LogicalSize size) override;
  Status center() override;
  Status set_always_on_top(bool on) override;
  Status set_ignore_cursor_events(bool ignore) override;
  Status start_dragging() override;
  Status toggle_maximize() override;
  Status remove_menu() override;
  Status minimize() override;
  Result<bool> is_minimized() const override;
  Result<bool> is_visible() const override;
  Result<bool> is_focused() const override;
  Result<Theme> theme() const override;
  Result<double> scale_factor() const override { return monitor_.scale_factor; }
  Result<PhysicalRect> outer_rect() const override;
  std::string title() const override { return options_.title.value_or(""); }
  void on_event(EventHandler handler) override { handler_ = std::move(handler); }
  void run_page_callback(uint64_t callback_id, const std::string& payload_json) override;

  // State as a desktop would show it, for the devshell's window list.
  nlohmann::ordered_json describe() const;
  bool destroyed() const { return destroyed_; }
  bool always_on_top() const { return options_.always_on_top; }
  bool has_menu() const { return options_.app_menu; }
  void fire(WindowEvent& event);

 private:
  Status alive() const;

  HeadlessPlatform& platform_;
  WindowOptions options_;
  Monitor monitor_;
  LogicalPosition position_;
  LogicalSize size_{800, 600};
  bool focused_ = false;
  bool maximized_ = false;
  bool minimized_ = false;
  bool ignore_cursor_ = false;
  bool destroyed_ = false;
  EventHandler handler_;
};

}  // namespace vorn::host
