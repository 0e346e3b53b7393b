/*
 * Brings the program up on the UI thread through one fixed sequence, setup_app, which mixes
 * replaceable steps with three creations of its own: the tray icon, the hidden main window and the
 * settings window. A failure of one of these three ends the sequence at once, while a replaceable
 * step returns nothing and so cannot stop it. The default steps copy the shared references they
 * need out of the services, whereas the tray, window and command handlers refer back to the
 * services object itself. Longer work is handed to the runtime as tasks, so the sequence does not
 * wait for it.
 */
#include "src/main/setup.h"

#include <fmt/format.h>

#include <boost/asio/awaitable.hpp>

#include "src/commands/dispatcher.h"
#include "src/commands/draft_saving.h"
#include "src/core/atomic_write.h"
#include "src/core/log.h"
#include "src/core/runtime.h"
#include "src/core/settings_store.h"
#include "src/main/test_commands.h"
#include "src/meeting_notifications/control.h"
#include "src/mic_monitor/mic_monitor.h"
#include "src/transcribe/draft_recovery.h"
#include "src/transcribe/recovery.h"
#include "src/tray/tray.h"
#include "src/tray_meeting/tracker.h"
#include "src/ui_flows/tray_actions.h"
#include "src/ui_flows/windows.h"
#include "src/update_manager/check.h"
#include "src/vault/recording_store.h"
#include "src/vault/stale_temps.h"
#include "src/vault/vault_commands.h"

namespace vorn {

namespace {

// Calling an empty std::function throws, so the test here is what lets a caller leave a step out.
void run(const std::function<void(host::App&)>& step, host::App& app) {
  if (step) step(app);
}

// Step 10: the hidden window that handles the other windows' sync events.
Status create_main_window(host::App& app, const Services& services) {
  // The tray icon must exist before this runs, because the new window's theme picks the icon. A
  // window that reports no theme counts as light.
  auto built = app.create_window(ui_flows::main_window_options());
  if (!built) return fail(built.error());
  std::shared_ptr<host::Window> window = *built;
  host::Theme theme = window->theme().value_or(host::Theme::kLight);
  tray::set_tray_icon_for_theme(*services.tray, theme == host::Theme::kDark);
  window->on_event([&services](host::WindowEvent& event) { ui_flows::on_main_window_event(services, event); });
  return ok();
}

// Step 11: the settings window, built hidden, then shown and focused at every start.
Status create_settings_window(host::App& app) {
  auto built = app.create_window(ui_flows::settings_window_options(false));
  if (!built) return fail(built.error());
  std::shared_ptr<host::Window> window = *built;
  host::Window* self = window.get();
  // The handler holds a plain pointer: a shared pointer kept by the window's own handler would
  // make the window keep itself alive.
  window->on_event([self](host::WindowEvent& event) { ui_flows::on_settings_window_event(*self, event); });
  // A menu that cannot be removed costs one log line, and the window is still shown.
  if (auto removed = window->remove_menu(); !removed)
    log_line(fmt::format("install settings window behavior: {}", removed.error()));
  (void)window->show();
  (void)window->set_focus();
  return ok();
}

// The channel is taken by value, so the coroutine's frame holds its own reference until the sync
// has run; `app` is a plain reference and must outlive the task.
boost::asio::awaitable<void> sync_meeting_notifications_at_start(
    host::App& app, SharedRef<meeting_notifications::NotificationChannel> channel) {
  channel->sync(app);
  co_return;
}

bool handle_command(host::App& app, const Services& services, host::Invocation& invocation, host::Reply& reply) {
  // Test commands get the first look; an answer of false passes the untouched call on to the
  // dispatcher.
  if (handle_test_command(app, invocation, reply)) return true;
  return commands::invoke_handler(app, services, invocation, reply);
}

}  // namespace

// The order matters: the store comes up before jobs are recovered from it, and recovery precedes
// the removal of temporaries. An early return does not undo what came before: if the main window
// fails, the tray and the sync steps have already run, but update checks and draft recovery never
// start.
Status setup_app(host::App& app, const Services& services, const SetupSteps& steps) {
  run(steps.start_store, app);
  run(steps.recover_interrupted_jobs, app);
  run(steps.remove_stale_temporaries, app);

  auto on_item = [&app, &services](const std::string& id) { ui_flows::handle_tray_menu_event(app, services, id); };
  if (auto tray = tray::create_tray(*services.tray, on_item); !tray) return tray;
  run(steps.sync_tray_meeting, app);
  run(steps.sync_auto_record_at_start, app);
  run(steps.sync_meeting_notifications_at_start, app);

  if (auto main = create_main_window(app, services); !main) return main;
  if (auto settings = create_settings_window(app); !settings) return settings;
  run(steps.start_auto_update_checks, app);
  run(steps.recover_recording_drafts, app);
  return ok();
}

void on_second_instance(host::App& app, const std::vector<std::string>&, const std::string&) {
  // The library window is looked up, not assumed: when there is none, the launch brings up
  // settings instead.
  if (app.get_window(kLibraryWindow.label))
    ui_flows::log_open_failure("library", ui_flows::open_library_window(app));
  else
    ui_flows::log_open_failure("settings", ui_flows::open_settings_window(app));
}

host::App::CommandHandler program_command_handler(const Services& services) {
  return [&services](host::App& app, host::Invocation& invocation, host::Reply& reply) {
    return handle_command(app, services, invocation, reply);
  };
}

SetupSteps default_setup_steps(const Services& services) {
  SetupSteps s;
  // The recordings store.
  SharedRef<vault::RecordingStore> store = services.store;
  s.start_store = [store](host::App& app) { vault::run_store_startup(*store, app.stores()); };
  s.recover_interrupted_jobs = [store](host::App&) { (void)transcribe::recover_interrupted_jobs(*store); };
  s.recover_recording_drafts = [store, transcriber = services.transcriber](host::App& app) {
    commands::recover_drafts_in_background(app, store, transcriber, commands::UnsavedNotice::kNotify);
  };
  // Only files older than this process: a write of this run is never taken for litter.
  s.remove_stale_temporaries = [store](host::App& app) {
    (void)vault::remove_stale_temporaries(*store, app.stores().folder(), process_start_time());
    (void)vault::remove_empty_recording_folders(*store);
  };
  // The microphone monitor, brought up by a one-shot task.
  s.sync_auto_record_at_start = [manager = services.mic_monitor](host::App& app) {
    // The coroutine lambda captures nothing and gets its values as parameters, which are copied
    // into its frame. Captures would live in the temporary lambda object, which is gone after this
    // statement while the task may still have to run.
    app.runtime().spawn(
        [](host::App& app, SharedRef<mic_monitor::MicMonitorManager> manager) -> boost::asio::awaitable<void> {
          mic_monitor::ensure_mic_monitor(*manager, app.runtime(), app.clock());
          co_return;
        }(app, manager),
        "sync_auto_record_at_start");
  };
  // The automatic update checks (first 10 s after start, then 1800 s after the end of each
  // check, for the life of the process).
  s.start_auto_update_checks = [manager = services.updates](host::App& app) {
    app.runtime().spawn(update_manager::run_auto_update_checks(app, manager), "run_auto_update_checks");
  };
  // The featured meeting of the tray (the tracker follows the back end and the sign-in).
  s.sync_tray_meeting = [manager = services.tray_meeting](host::App& app) {
    tray_meeting::sync_featured_meeting_tracker(app.runtime(), manager);
  };
  // The meeting-preparation channel.
  s.sync_meeting_notifications_at_start = [channel = services.notifications](host::App& app) {
    app.runtime().spawn(sync_meeting_notifications_at_start(app, channel), "sync_meeting_notifications_at_start");
  };
  return s;
}

}  // namespace vorn
