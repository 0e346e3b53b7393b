/*
 * Takes one update check from its gate to its window. The automatic loop and the menu both go
 * through `run_update_check`, which holds the manager's lock while `checked` asks the updater;
 * they differ only in `force`. The answer is first written to the manager's state and the settings
 * store, then announced as an event, and the window comes last. That order matters, because
 * `open_update_window` reads the state again to decide whether the window may be closed.
 */
#include "src/update_manager/check.h"

#include <fmt/format.h>

#include "config/app_context.h"
#include "config/windows.h"
#include "src/core/log.h"
#include "src/host/ui_await.h"
#include "src/update_manager/manager.h"
#include "src/update_manager/rules.h"
#include "src/update_manager/updater.h"

namespace vorn::update_manager {

namespace {

using boost::asio::awaitable;

json::Value available_payload(const KnownUpdate& update) {
  // Sorted keys, as the page and the other windows read them.
  json::Value payload = json::Value::object();
  payload["mandatory"] = update.mandatory;
  payload["notes"] = update.notes;
  payload["version"] = update.version;
  return payload;
}

// A missing or non-boolean "mandatory" counts as false, so the text "true" does not make an update
// mandatory. The type test comes first because `get<bool>` throws on another type.
bool mandatory_of(const json::Value& document) {
  auto it = document.find("mandatory");
  return it != document.end() && it->is_boolean() && it->get<bool>();
}

// Records the answer; true when the update is to be shown.
bool record_update(Manager& manager, StoreRegistry& stores, const KnownUpdate& update, bool force, int64_t now) {
  return manager.with_state([&](UpdateState& state) {
    state.last_check_unix = now;
    state.latest_known = update;
    // Runs before the decision below: a skip that a newer version has overtaken is dropped, so it
    // can neither hide this update nor be saved again.
    if (is_newer_than_skipped(state.skipped_version, update.version)) state.skipped_version.reset();
    // With 1.4.0 skipped and 1.4.0 offered, an optional update in an unforced check makes all four
    // terms false and stays hidden. Being mandatory, or a forced check, overrides the skip without
    // erasing it.
    bool shown = update.mandatory || force || !state.skipped_version || *state.skipped_version != update.version;
    save_update_settings(stores, state);
    return shown;
  });
}

// Clears the known update, so a window opened later does not treat an earlier mandatory one as
// still pending. The skipped version stays.
void record_none(Manager& manager, StoreRegistry& stores, int64_t now) {
  manager.with_state([&](UpdateState& state) {
    state.last_check_unix = now;
    state.latest_known.reset();
    save_update_settings(stores, state);
  });
}

awaitable<void> show_update_window(host::App& app, const Manager& manager) {
  // The closure holds references; it lives in this coroutine's frame, which lasts until the await
  // is over.
  auto open = [&app, &manager] { open_update_window(app, &manager); };
  co_await host::on_ui(app, open);
}

// The check once the lock is held.
awaitable<void> checked(host::App& app, Manager& manager, bool force) {
  if (!force) {
    int64_t now = unix_now(app.clock());
    // Asked with the check lock held, so a check that waited behind another sees the time that one
    // recorded.
    bool due = manager.with_state([now](UpdateState& state) { return automatic_check_due(state, now); });
    if (!due) co_return;
  }
  // Sent only past the gate; each outcome below then ends with a none, available or error event.
  app.emit(kCheckingEvent, nullptr);

  auto settings = updater_settings(app.context().config);
  if (!settings) co_return report_check_error(app, fail(settings.error()));
  auto updater = Updater::create(std::move(*settings), app.clock());
  if (!updater) co_return report_check_error(app, fail(updater.error()));
  auto answer = co_await updater->check();
  if (!answer) co_return report_check_error(app, fail(answer.error()));

  // `*answer` is the optional inside the result: empty means the feed was reached and offers
  // nothing, unlike the failure handled above.
  if (!*answer) {
    record_none(manager, app.stores(), unix_now(app.clock()));
    app.emit(kNoneEvent, nullptr);
    if (force) co_await show_update_window(app, manager);
    co_return;
  }
  const UpdateRecord& record = **answer;
  KnownUpdate update{record.version, record.notes.value_or(""), mandatory_of(record.document)};
  // The clock is read again here, so the recorded time is that of the answer and not of the start.
  bool shown = record_update(manager, app.stores(), update, force, unix_now(app.clock()));
  // For a skipped update the views hear "none", though the state still keeps it as the latest
  // known.
  if (!shown) {
    app.emit(kNoneEvent, nullptr);
    co_return;
  }
  app.emit(kAvailableEvent, available_payload(update));
  co_await show_update_window(app, manager);
}

}  // namespace

awaitable<void> run_update_check(host::App& app, SharedRef<Manager> manager, bool force) {
  // Declared before the guard and so destroyed after it: the mutex still exists when the guard
  // lets go.
  std::shared_ptr<AsyncMutex> lock = manager->check_lock;
  AsyncMutex::Guard held = co_await lock->lock();
  co_await checked(app, *manager, force);
}

void report_check_error(host::App& app, const Status& outcome) {
  if (outcome) return;
  log_line(fmt::format("[update_manager] check failed: {}", outcome.error()));
  json::Value payload = json::Value::object();
  payload["message"] = outcome.error();
  app.emit(kErrorEvent, std::move(payload));
}

awaitable<void> run_auto_update_checks(host::App& app, SharedRef<Manager> manager) {
  Clock::Duration first = kFirstAutomaticCheck;
  co_await app.clock().sleep_for(first);
  for (;;) {
    // A failed check returns normally too, so the loop goes on. If the first check ends 30 s after
    // start, the next begins at 1830 s.
    co_await run_update_check(app, manager, false);
    Clock::Duration pause = kAutomaticCheckPause;
    co_await app.clock().sleep_for(pause);
  }
}

awaitable<void> check_updates_from_menu(host::App& app, SharedRef<Manager> manager) {
  co_await run_update_check(app, manager, true);
}

host::WindowOptions update_window_options() {
  host::WindowOptions options;
  options.label = vorn::kUpdateWindow.label;
  options.route = vorn::kUpdateWindow.route;
  options.title = "";
  options.inner_size = host::LogicalSize{vorn::kUpdateWindow.width, vorn::kUpdateWindow.height};
  options.resizable = false;
  options.center = true;
  options.skip_taskbar = true;
  return options;
}

void open_update_window(host::App& app, const Manager* manager) {
  if (auto existing = app.get_window(vorn::kUpdateWindow.label)) {
    (void)existing->show();
    (void)existing->set_focus();
    return;
  }
  bool mandatory = false;
  // Without a manager the window counts as not mandatory and gets no close handler.
  if (manager) {
    UpdateState state = manager->snapshot();
    mandatory = state.latest_known && state.latest_known->mandatory;
  }
  auto created = app.create_window(update_window_options());
  if (!created || !mandatory) return;
  host::Window* window = created->get();
  window->on_event([window](host::WindowEvent& event) { on_update_window_event(*window, event); });
}

void on_update_window_event(host::Window& window, host::WindowEvent& event) {
  if (event.kind != host::WindowEvent::Kind::kCloseRequested) return;
  event.prevent_close = true;
  (void)window.set_focus();
}

}  // namespace vorn::update_manager
