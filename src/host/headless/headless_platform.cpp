/*
 * Stands in for a desktop: a queue of closures is the UI loop, and the tray, menu, dialogs,
 * notifier and opener keep plain records instead of drawing. Other threads reach the UI thread
 * through post; run or drain takes the closures out one at a time and runs them with the queue
 * unlocked. The window map has no lock and belongs to the UI thread. A window enters it in
 * create_window and leaves it through destroy, which tells the window's handler first, then the
 * pages channel, then the app.
 */
#include "src/host/headless/headless_platform.h"

#include <fmt/format.h>

#include "src/core/log.h"
#include "src/host/app.h"

namespace vorn::host {

using Json = nlohmann::ordered_json;

// ---- facilities ---------------------------------------------------------------------

class HeadlessPlatform::HeadlessTray final : public Tray {
 public:
  Status set_menu(std::vector<MenuItem> items) override {
    std::lock_guard lock(mutex);
    record.items = std::move(items);
    return ok();
  }
  Status set_title(std::string title) override {
    std::lock_guard lock(mutex);
    record.title = std::move(title);
    return ok();
  }
  Status set_tooltip(std::string tooltip) override {
    std::lock_guard lock(mutex);
    record.tooltip = std::move(tooltip);
    return ok();
  }
  Status set_icon(std::string icon) override {
    std::lock_guard lock(mutex);
    record.icon = std::move(icon);
    return ok();
  }
  void on_menu_event(MenuHandler h) override { handler = std::move(h); }

  mutable std::mutex mutex;
  TrayRecord record;  // guarded by mutex
  MenuHandler handler;
};

// Unlike the tray, this has no lock, so setting the menu and clicking in it must stay on one
// thread.
class HeadlessPlatform::HeadlessMenu final : public AppMenu {
 public:
  Status set_menu(std::vector<MenuItem> new_items) override {
    items = std::move(new_items);
    return ok();
  }
  void on_menu_event(MenuHandler h) override { handler = std::move(h); }
  std::vector<MenuItem> items;
  MenuHandler handler;
};

class HeadlessPlatform::HeadlessDialogs final : public Dialogs {
 public:
  explicit HeadlessDialogs(HeadlessPlatform& p) : platform(p) {}
  // A message box uses up a scripted answer as well, though it ignores the value. With true and
  // "/tmp" queued, a message followed by a confirm gives the message true and the confirm "/tmp",
  // which is not a boolean and so counts as no.
  void message(std::string, std::string, std::function<void()> done) override {
    take();
    platform.post(std::move(done));
  }
  void confirm(std::string, std::string, std::function<void(bool)> done) override {
    Json answer = take();
    bool yes = answer.is_boolean() && answer.get<bool>();
    // The answer is posted, not given inside the call, so the caller has returned to the loop
    // before its callback runs. A quit that comes first leaves the callback unrun.
    platform.post([done = std::move(done), yes] { done(yes); });
  }
  void pick_folder(FolderDialogOptions, std::function<void(std::optional<std::string>)> done) override {
    Json answer = take();
    std::optional<std::string> path;
    // Null, which is also what an empty script gives, or another type leaves the path unset: the
    // chooser was cancelled.
    if (answer.is_string()) path = answer.get<std::string>();
    platform.post([done = std::move(done), path] { done(path); });
  }
  // Answers go out first in, first out. An empty script gives null instead of waiting, so an
  // unscripted dialog cannot hang the program.
  Json take() {
    std::lock_guard lock(mutex);
    if (answers.empty()) return nullptr;
    Json a = std::move(answers.front());
    answers.pop_front();
    return a;
  }

  HeadlessPlatform& platform;
  std::mutex mutex;
  std::deque<Json> answers;  // guarded by mutex
};

class HeadlessPlatform::HeadlessNotifier final : public Notifier {
 public:
  Status notify(const Notification& n) override {
    std::function<void(const Notification&)> obs;
    {
      std::lock_guard lock(mutex);
      shown.push_back(n);
      // Copied so that the observer runs after the lock is released: it may then read the
      // notifications or replace itself without locking this mutex twice. The notification is
      // already in the list by then.
      obs = observer;
    }
    if (obs) obs(n);
    return ok();
  }
  bool permission_granted() const override { return true; }
  // A plain-text service, as the least a desktop offers.
  std::optional<std::vector<std::string>> capabilities() const override { return std::vector<std::string>{"body"}; }

  mutable std::mutex mutex;
  std::vector<Notification> shown;                    // guarded by mutex
  std::function<void(const Notification&)> observer;  // guarded by mutex
};

// Without a desktop nothing can be opened: the request is recorded, so that tests and
// the devshell can see what would have opened.
class HeadlessPlatform::HeadlessOpener final : public Opener {
 public:
  Status open_url(const std::string& url) override { return record(url); }
  Status open_path(const std::string& path) override { return record(path); }
  Status reveal_item(const std::string& path) override { return record(path); }
  Status record(const std::string& what) {
    std::lock_guard lock(mutex);
    opened.push_back(what);
    return ok();
  }
  mutable std::mutex mutex;
  std::vector<std::string> opened;  // guarded by mutex
};

// ---- platform -----------------------------------------------------------------------

HeadlessPlatform::HeadlessPlatform()
    : ui_thread_(std::this_thread::get_id()),
      tray_(std::make_unique<HeadlessTray>()),
      menu_(std::make_unique<HeadlessMenu>()),
      dialogs_(std::make_unique<HeadlessDialogs>(*this)),
      notifier_(std::make_unique<HeadlessNotifier>()),
      opener_(std::make_unique<HeadlessOpener>()) {}

HeadlessPlatform::~HeadlessPlatform() = default;

Tray& HeadlessPlatform::tray() { return *tray_; }
AppMenu& HeadlessPlatform::app_menu() { return *menu_; }
Dialogs& HeadlessPlatform::dialogs() { return *dialogs_; }
Notifier& HeadlessPlatform::notifier() { return *notifier_; }
Opener& HeadlessPlatform::opener() { return *opener_; }

// The window goes into the map before the pages channel hears of it, because the channel looks
// windows up there, for their route for one. The monitor is passed as it is now; a later
// set_primary_monitor leaves this window's copy alone.
Result<std::shared_ptr<Window>> HeadlessPlatform::create_window(const WindowOptions& options) {
  auto window = std::make_shared<HeadlessWindow>(*this, options, monitor_);
  windows_[options.label] = window;
  if (pages_) pages_->window_created(options.label);
  return std::shared_ptr<Window>(window);
}

// The label may be a reference into the window being forgotten, as it is when destroy calls this.
// The caller must therefore hold the window for the whole call, or the erase would free the label
// that the next two lines read.
void HeadlessPlatform::forget_window(const std::string& label) {
  windows_.erase(label);
  if (pages_) pages_->window_destroyed(label);
  if (app_) app_->window_destroyed(label);
}

// A snapshot in label order. It shares ownership, so a caller can loop over it while handlers
// create or destroy windows.
std::vector<std::shared_ptr<HeadlessWindow>> HeadlessPlatform::windows() const {
  std::vector<std::shared_ptr<HeadlessWindow>> out;
  for (const auto& [label, w] : windows_) out.push_back(w);
  return out;
}

void HeadlessPlatform::post(std::function<void()> closure) {
  {
    std::lock_guard lock(queue_mutex_);
    queue_.push_back(std::move(closure));
  }
  queue_cv_.notify_one();
}

bool HeadlessPlatform::on_ui_thread() const { return std::this_thread::get_id() == ui_thread_; }

int HeadlessPlatform::run(std::function<void()> on_ready) {
  // The constructor took its own thread as the UI thread, which serves callers that only drain;
  // here the thread that runs the loop takes over.
  ui_thread_ = std::this_thread::get_id();
  if (on_ready) on_ready();
  for (;;) {
    std::function<void()> closure;
    {
      std::unique_lock lock(queue_mutex_);
      // The condition is tested before sleeping, so work posted or a quit made before this point
      // is not missed.
      queue_cv_.wait(lock, [&] { return exit_code_ || !queue_.empty(); });
      // Quitting goes before the queue: closures still waiting when the code is set are not run.
      if (exit_code_) return *exit_code_;
      closure = std::move(queue_.front());
      queue_.pop_front();
    }
    // Run without the lock, since a closure may itself call post or quit, which take the same
    // mutex.
    run_guarded("ui", closure);
  }
}

// Closures posted by the ones running here are run and counted too: one closure that posts a
// second gives 2. An exit code does not stop it, unlike run.
size_t HeadlessPlatform::drain() {
  size_t ran = 0;
  for (;;) {
    std::function<void()> closure;
    {
      std::lock_guard lock(queue_mutex_);
      if (queue_.empty()) return ran;
      closure = std::move(queue_.front());
      queue_.pop_front();
    }
    run_guarded("ui", closure);
    ++ran;
  }
}

void HeadlessPlatform::quit(int exit_code) {
  {
    std::lock_guard lock(queue_mutex_);
    // The first code wins: quit(0) followed by quit(3) makes run return 0.
    if (!exit_code_) exit_code_ = exit_code;
  }
  queue_cv_.notify_all();
}

void HeadlessPlatform::queue_dialog_answer(Json answer) {
  std::lock_guard lock(dialogs_->mutex);
  dialogs_->answers.push_back(std::move(answer));
}

// Searches submenus to any depth. The id of a submenu itself does not count, as it only opens:
// with a submenu "file" holding "open", "open" is found and "file" is not.
static bool has_item(const std::vector<MenuItem>& items, const std::string& id) {
  for (const MenuItem& item : items) {
    if (!item.separator && !item.is_submenu && item.id == id) return true;
    if (item.is_submenu && has_item(item.submenu, id)) return true;
  }
  return false;
}

bool HeadlessPlatform::click_tray_item(const std::string& id) {
  MenuHandler handler;
  {
    std::lock_guard lock(tray_->mutex);
    if (!has_item(tray_->record.items, id)) return false;
  }
  // Called after the lock is released, because a handler may well set a new menu or title, which
  // locks again. The answer is true even when no handler is set: it says that the item exists.
  if (tray_->handler) tray_->handler(id);
  return true;
}

bool HeadlessPlatform::click_menu_item(const std::string& id) {
  if (!has_item(menu_->items, id)) return false;
  if (menu_->handler) menu_->handler(id);
  return true;
}

Status HeadlessPlatform::request_close(const std::string& label) {
  auto it = windows_.find(label);
  if (it == windows_.end()) return fail("window not found");
  // An accepted close erases this entry from the map, so the iterator must not be used afterwards.
  return it->second->close();
}

TrayRecord HeadlessPlatform::tray_record() const {
  std::lock_guard lock(tray_->mutex);
  return tray_->record;
}

std::vector<Notification> HeadlessPlatform::notifications() const {
  std::lock_guard lock(notifier_->mutex);
  return notifier_->shown;
}

std::vector<std::string> HeadlessPlatform::opened() const {
  std::lock_guard lock(opener_->mutex);
  return opener_->opened;
}

void HeadlessPlatform::set_notification_observer(std::function<void(const Notification&)> observer) {
  std::lock_guard lock(notifier_->mutex);
  notifier_->observer = std::move(observer);
}

void HeadlessPlatform::set_theme(Theme theme) {
  // Stored before the events go out, so a handler that asks for the theme gets the new one.
  theme_ = theme;
  for (auto& window : windows()) {
    // A fresh event for each window keeps what one handler writes into it from reaching the next.
    WindowEvent event{WindowEvent::Kind::kThemeChanged};
    event.theme = theme;
    window->fire(event);
  }
}

// ---- windows ------------------------------------------------------------------------

HeadlessWindow::HeadlessWindow(HeadlessPlatform& platform, WindowOptions options, Monitor monitor)
    : platform_(platform), options_(std::move(options)), monitor_(monitor) {
  if (options_.inner_size) size_ = *options_.inner_size;
  if (options_.position) position_ = *options_.position;
  // Comes after size and position because it computes from the size and overrides a given
  // position.
  if (options_.center) (void)center();  // a live window always centres
  focused_ = options_.visible && options_.focused;
}

Status HeadlessWindow::alive() const { return destroyed_ ? fail("window not found") : ok(); }

// The event is passed by reference so that the handler can answer in it, as close reads from
// prevent_close. Without a handler it stays as it was.
void HeadlessWindow::fire(WindowEvent& event) {
  if (handler_) handler_(event);
}

Status HeadlessWindow::show() {
  if (auto s = alive(); !s) return s;
  options_.visible = true;
  return ok();
}
Status HeadlessWindow::hide() {
  if (auto s = alive(); !s) return s;
  options_.visible = false;
  focused_ = false;
  return ok();
}
Status HeadlessWindow::set_focus() {
  if (auto s = alive(); !s) return s;
  // The loop clears this window as well, so its own flag has to be set after it. This keeps the
  // focus on one window.
  for (auto& other : platform_.windows()) other->focused_ = false;
  focused_ = true;
  return ok();
}
Status HeadlessWindow::unminimize() {
  if (auto s = alive(); !s) return s;
  minimized_ = false;
  return ok();
}
Status HeadlessWindow::minimize() {
  if (auto s = alive(); !s) return s;
  minimized_ = true;
  focused_ = false;
  return ok();
}
Result<bool> HeadlessWindow::is_minimized() const {
  if (auto s = alive(); !s) return fail(s.error());
  return minimized_;
}

Status HeadlessWindow::close() {
  if (auto s = alive(); !s) return s;
  WindowEvent event{WindowEvent::Kind::kCloseRequested};
  fire(event);
  // A refused close is still a success: the request was delivered and the window stays open.
  if (event.prevent_close) return ok();
  return destroy();
}

Status HeadlessWindow::destroy() {
  if (auto s = alive(); !s) return s;
  // Set before the handler runs, so a handler that calls close or destroy again gets "window not
  // found" instead of recursing. The window is still in the platform's map during that event.
  destroyed_ = true;
  options_.visible = false;
  auto self = shared_from_this();  // outlives the platform's forgetting of it
  WindowEvent event{WindowEvent::Kind::kDestroyed};
  fire(event);
  platform_.forget_window(options_.label);
  return ok();
}

Status HeadlessWindow::set_position(LogicalPosition position) {
  if (auto s = alive(); !s) return s;
  position_ = position;
  return ok();
}
Status HeadlessWindow::set_size(LogicalSize size) {
  if (auto s = alive(); !s) return s;
  size_ = size;
  return ok();
}
Status HeadlessWindow::center() {
  if (auto s = alive(); !s) return s;
  // The monitor is in physical pixels and the window in logical ones, so the monitor is divided by
  // the scale first. A 3840 by 2160 monitor at scale 2 is 1920 by 1080 logical; an 800 by 600
  // window then lands at 560, 240. A window larger than the monitor gets an offset before its
  // edge.
  double scale = monitor_.scale_factor;
  position_.x = monitor_.rect.x / scale + (monitor_.rect.width / scale - size_.width) / 2;
  position_.y = monitor_.rect.y / scale + (monitor_.rect.height / scale - size_.height) / 2;
  return ok();
}
Status HeadlessWindow::set_always_on_top(bool on) {
  if (auto s = alive(); !s) return s;
  options_.always_on_top = on;
  return ok();
}
Status HeadlessWindow::set_ignore_cursor_events(bool ignore) {
  if (auto s = alive(); !s) return s;
  ignore_cursor_ = ignore;
  return ok();
}
// No pointer to drag with: accepted and ignored, as a desktop does when the button
// is already released.
Status HeadlessWindow::start_dragging() { return alive(); }
Status HeadlessWindow::toggle_maximize() {
  if (auto s = alive(); !s) return s;
  // Only the flag changes; size and position stay, so outer_rect reports the same rectangle.
  maximized_ = !maximized_;
  return ok();
}
Status HeadlessWindow::remove_menu() {
  if (auto s = alive(); !s) return s;
  options_.app_menu = false;
  return ok();
}
Result<bool> HeadlessWindow::is_visible() const {
  if (auto s = alive(); !s) return fail(s.error());
  return options_.visible;
}
Result<bool> HeadlessWindow::is_focused() const {
  if (auto s = alive(); !s) return fail(s.error());
  return focused_;
}
// Asks the platform, so it follows set_theme and answers for a destroyed window too.
Result<Theme> HeadlessWindow::theme() const { return platform_.system_theme(); }

Result<PhysicalRect> HeadlessWindow::outer_rect() const {
  if (auto s = alive(); !s) return fail(s.error());
  double k = monitor_.scale_factor;
  // Logical back to physical, with fractions cut toward zero: a width of 801 at scale 1.5 is
  // 1201.5 and becomes 1201.
  return PhysicalRect{int32_t(position_.x * k), int32_t(position_.y * k), uint32_t(size_.width * k),
                      uint32_t(size_.height * k)};
}

// The payload is already JSON text and is passed on as it stands. Without a pages channel the
// callback is dropped.
void HeadlessWindow::run_page_callback(uint64_t callback_id, const std::string& payload_json) {
  if (auto* pages = platform_.page_channel()) pages->run_page_callback(options_.label, callback_id, payload_json);
}

Json HeadlessWindow::describe() const {
  Json out = {{"label", options_.label},
              {"route", options_.route},
              {"title", options_.title.value_or("")},
              {"visible", options_.visible},
              {"focused", focused_},
              {"x", position_.x},
              {"y", position_.y},
              {"width", size_.width},
              {"height", size_.height}};
  if (auto* pages = platform_.page_channel()) {
    std::string url = pages->window_url(options_.label);
    // The key is left out, not written empty, when no page is served for this window.
    if (!url.empty()) out["url"] = url;
  }
  return out;
}

}  // namespace vorn::host
