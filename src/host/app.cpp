/*
 * Keeps one table of windows and two of event listeners, and routes events, page calls and the
 * clean quit between the platform, the plugins and the runtime. A sent event goes through the
 * observer, then run_on_ui, to deliver, which collects the matching listeners under the lock and
 * calls them once it is released. A page call passes to the plugins together with the program's
 * command handler. A quit runs as a coroutine on the runtime and ends the platform's loop as its
 * last step.
 */
#include "src/host/app.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <boost/asio/co_spawn.hpp>

#include "src/core/error.h"
#include "src/core/json.h"
#include "src/core/log.h"
#include "src/core/runtime.h"
#include "src/core/task_group.h"

#include "src/host/plugins.h"

namespace vorn::host {

App::App(AppServices services, std::unique_ptr<Platform> platform)
    : services_(std::move(services)), platform_(std::move(platform)), plugins_(std::make_unique<PluginHost>()) {
  // Attached in the body, when every member is constructed, since the platform receives a
  // reference to the whole App.
  platform_->attach(*this);
}

App::~App() { services_.runtime->stop(quit_limits_.bound); }

Result<std::shared_ptr<Window>> App::create_window(const WindowOptions& options) {
  {
    std::lock_guard lock(windows_mutex_);
    if (windows_.contains(options.label))
      return fail(fmt::format("a window with the label `{}` already exists", options.label));
  }
  // No lock is held here, so platform code can look up windows meanwhile. Check and insert are
  // separate steps: creations on two threads could both pass the check, which the UI-thread rule
  // prevents.
  auto window = platform_->create_window(options);
  if (!window) return window;
  {
    std::lock_guard lock(windows_mutex_);
    windows_[options.label] = *window;
  }
  if (observer_) observer_->window_created(options.label);
  return window;
}

std::shared_ptr<Window> App::get_window(std::string_view label) const {
  std::lock_guard lock(windows_mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

std::vector<std::string> App::window_labels() const {
  std::lock_guard lock(windows_mutex_);
  std::vector<std::string> labels;
  for (const auto& [label, window] : windows_) labels.push_back(label);
  return labels;
}

void App::window_destroyed(const std::string& label) {
  {
    std::lock_guard lock(windows_mutex_);
    windows_.erase(label);
  }
  {
    std::lock_guard lock(listeners_mutex_);
    page_listeners_.erase(label);
  }
  if (observer_) observer_->window_destroyed(label);
}

void App::page_lost(const std::string& label) {
  {
    std::lock_guard lock(listeners_mutex_);
    page_listeners_.erase(label);
  }
  // Called without the lock and after the erase, so the handler can add listeners that will stay;
  // the window itself remains in the table.
  if (page_lost_handler_) page_lost_handler_(*this, label);
}

namespace {

// An event that cannot reach one of its listeners is logged; the sender and the other
// listeners never see the failure.
template <typename F>
void guarded_delivery(const std::string& event, std::string_view to, F&& deliver) {
  try {
    deliver();
  } catch (...) {
    log_line(fmt::format("events: {} could not be delivered to {}: {}", event, to,
                         exception_text(std::current_exception())));
  }
}

}  // namespace

void App::emit(const std::string& event, Json payload) {
  // The observer hears of the event on the sending thread, before the payload is moved into the
  // closure below.
  if (observer_) guarded_delivery(event, "the observer", [&] { observer_->event_sent(event, "*", payload); });
  run_on_ui([this, event, payload = std::move(payload)] { deliver(event, std::nullopt, payload); });
}

void App::emit_to(const std::string& label, const std::string& event, Json payload) {
  if (observer_) guarded_delivery(event, "the observer", [&] { observer_->event_sent(event, label, payload); });
  run_on_ui([this, label, event, payload = std::move(payload)] { deliver(event, label, payload); });
}

// UI thread. An event for every window reaches every page listener of that name and
// the back end's listeners; an event for one window reaches that window's listeners.
void App::deliver(const std::string& event, const std::optional<std::string>& label, const Json& payload) {
  struct Call {
    std::shared_ptr<Window> window;
    uint64_t callback_id;
    uint64_t listener_id;
  };
  // Matches are copied out so that a listener can call listen or unlisten without deadlocking on
  // the mutex. The shared pointer keeps each window alive through its call, and a listener removed
  // after this copy still hears the event.
  std::vector<Call> calls;
  std::vector<EventListener> back_end;
  {
    std::lock_guard lock(listeners_mutex_);
    for (const auto& [window_label, listeners] : page_listeners_) {
      if (label && *label != window_label) continue;
      // Takes windows_mutex_ while listeners_mutex_ is held. Code that needs both must keep this
      // order, or two threads can deadlock.
      auto window = get_window(window_label);
      if (!window) continue;
      for (const auto& [id, listener] : listeners) {
        if (listener.event != event) continue;
        // A listener for one window hears what reaches that window; one for any
        // sender hears everything its window receives.
        if (listener.target && *listener.target != window_label) continue;
        calls.push_back({window, listener.callback_id, id});
      }
    }
    if (!label) {
      for (const auto& [id, entry] : app_listeners_)
        if (entry.first == event) back_end.push_back(entry.second);
    }
  }
  for (const Call& call : calls) {
    guarded_delivery(event, call.window->label(), [&] {
      // The id is the one add_page_listener returned, and the one remove_page_listener takes.
      Json message = {{"event", event}, {"id", call.listener_id}, {"payload", payload}};
      call.window->run_page_callback(call.callback_id, json::to_compact(message));
    });
  }
  for (const EventListener& listener : back_end) guarded_delivery(event, "the back end", [&] { listener(payload); });
}

uint64_t App::listen(std::string event, EventListener listener) {
  std::lock_guard lock(listeners_mutex_);
  // Page and back-end listeners draw from this one counter: if listen gets 1, the next
  // add_page_listener gets 2.
  uint64_t id = next_listener_id_++;
  app_listeners_[id] = {std::move(event), std::move(listener)};
  return id;
}

void App::unlisten(uint64_t id) {
  std::lock_guard lock(listeners_mutex_);
  app_listeners_.erase(id);
}

uint64_t App::add_page_listener(const std::string& label, std::string event, std::optional<std::string> target,
                                uint64_t callback_id) {
  std::lock_guard lock(listeners_mutex_);
  uint64_t id = next_listener_id_++;
  page_listeners_[label][id] = PageListener{std::move(event), std::move(target), callback_id};
  return id;
}

void App::remove_page_listener(const std::string& label, uint64_t listener_id) {
  std::lock_guard lock(listeners_mutex_);
  // Uses find because indexing would leave an empty entry for an unknown label.
  auto it = page_listeners_.find(label);
  if (it != page_listeners_.end()) it->second.erase(listener_id);
}

void App::run_on_ui(std::function<void()> closure) {
  // An emit made by a listener is thus delivered nested, before the outer delivery reaches its
  // next listener.
  if (platform_->on_ui_thread()) {
    closure();
  } else {
    platform_->post(std::move(closure));
  }
}

bool App::on_ui_thread() const { return platform_->on_ui_thread(); }

void App::handle_invoke(Invocation invocation, Reply reply) {
  if (invocation.refusal) return reply->error(std::move(*invocation.refusal));
  std::string command = invocation.command;  // a task takes the invocation with it
  try {
    // Only what is thrown before handle returns is caught below; work that continues later has to
    // answer its own failures.
    plugins_->handle(*this, invocation, reply, command_handler_);
  } catch (...) {
    answer_fault(*reply, command, std::current_exception());
  }
}

int App::run(std::function<void()> on_ready) { return platform_->run(std::move(on_ready)); }

namespace {

void log_quit(const TaskGroup::Report& report, std::chrono::milliseconds grace, std::chrono::milliseconds bound) {
  if (!report.holds_ended)
    log_line(fmt::format("quit: jobs still running after {}s; quitting anyway", grace.count() / 1000));
  if (!report.stopped.empty()) log_line(fmt::format("quit: stopping {}", fmt::join(report.stopped, ", ")));
  if (report.left.empty())
    log_line("quit: every task ended");
  else
    log_line(fmt::format("quit: still running after {} ms: {}", bound.count(), fmt::join(report.left, ", ")));
}

// Closes the group, then ends the loop. Not a member of the group it closes.
asio::awaitable<void> quit(App& app, App::QuitLimits limits, int exit_code) {
  // Awaited before the group closes, so the step can still rely on running tasks. If it throws,
  // the group is not closed here and the completion handler in exit ends the loop.
  if (const App::BeforeQuit& step = app.before_quit()) {
    asio::awaitable<void> first = step();
    co_await std::move(first);
  }
  TaskGroup& group = app.runtime().tasks();
  TaskGroup::Report report = co_await group.close(app.clock(), limits.grace, limits.bound);
  log_quit(report, limits.grace, limits.bound);
  // Reached on the runtime's executor, so the platform must accept quit from off the UI thread.
  app.platform().quit(exit_code);
}

}  // namespace

void App::exit(int exit_code) {
  // The exchange lets exactly one caller through, even from several threads: after exit(0), an
  // exit(3) returns here and the code stays 0.
  if (quit_cleanly_.exchange(true)) return;
  auto ended = [this, exit_code](std::exception_ptr error) {
    if (!error) return;
    // The loop ends all the same.
    log_line(fmt::format("quit: {}", exception_text(error)));
    platform_->quit(exit_code);
  };
  // The limits are copied into the coroutine, so set_quit_limits no longer affects a quit under
  // way.
  asio::co_spawn(runtime().executor(), quit(*this, quit_limits_, exit_code), ended);
}

}  // namespace vorn::host
