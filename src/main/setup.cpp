#include "src/main/setup.h"

#include <fmt/format.h>

#include <boost/asio/awaitable.hpp>

#include "src/commands/backend.h"
#include "src/commands/dispatcher.h"
#include "src/commands/services.h"
#include "src/commands/tray_actions.h"
#include "src/commands/windows.h"
#include "src/core/atomic_write.h"
#include "src/core/log.h"
#include "src/core/runtime.h"
#include "src/mic_monitor/mic_monitor.h"
#include "src/core/settings_store.h"
#include "src/main/test_commands.h"
#include "src/meeting_notifications/control.h"
#include "src/meeting_notifications/inbox.h"
#include "src/meeting_notifications/meeting_start.h"
#include "src/tray_meeting/tracker.h"
#include "src/recording_state/recording_state.h"
#include "src/tray/featured_meeting.h"
#include "src/tray/tray.h"
#include "src/update_manager/check.h"
#include "src/update_manager/manager.h"
#include "src/vault/recording_store.h"
#include "src/vault/vault_commands.h"
#include "src/vault/stale_temps.h"

namespace vorn {

namespace {

// Step 1: a non-empty text under "vaultDir" replaces the default vault; anything else
// (no store, no key, another kind, "") leaves it, silently.
void adopt_vault_dir(host::App& app, const SetupServices& services) {
  auto store = app.stores().load("settings.json");
  if (!store) return;
  auto value = (*store)->get("vaultDir");
  if (!value || !value->is_string()) return;
  std::string path = value->get<std::string>();
  if (path.empty()) return;
  if (vault::holds_nul(path)) return log_line(vault::kStoredVaultDirRefused);
  if (services.set_configured_vault_dir) services.set_configured_vault_dir(app, path);
}

void log_failure(std::string_view what, const std::function<Status(host::App&)>& step, host::App& app) {
  if (!step) return;
  if (auto done = step(app); !done) log_line(fmt::format("{}: {}", what, done.error()));
}

void run(const std::function<void(host::App&)>& step, host::App& app) {
  if (step) step(app);
}

// Step 10: the hidden window that answers the other windows' sync events.
Status create_main_window(host::App& app) {
  auto built = app.create_window(commands::main_window_options());
  if (!built) return fail(built.error());
  std::shared_ptr<host::Window> window = *built;
  host::Theme theme = window->theme().value_or(host::Theme::kLight);
  tray::set_tray_icon_for_theme(app, theme == host::Theme::kDark);
  window->on_event([&app](host::WindowEvent& event) { commands::on_main_window_event(app, event); });
  return ok();
}

// Step 11: the settings window, built hidden, then shown and focused at every start.
Status create_settings_window(host::App& app) {
  auto built = app.create_window(commands::settings_window_options(false));
  if (!built) return fail(built.error());
  std::shared_ptr<host::Window> window = *built;
  host::Window* self = window.get();
  window->on_event([self](host::WindowEvent& event) { commands::on_settings_window_event(*self, event); });
  if (auto removed = window->remove_menu(); !removed)
    log_line(fmt::format("install settings window behavior: {}", removed.error()));
  (void)window->show();
  (void)window->set_focus();
  return ok();
}

boost::asio::awaitable<void> sync_meeting_notifications_at_start(host::App& app) {
  meeting_notifications::sync_meeting_notifications(app);
  co_return;
}

}  // namespace

Status setup_app(host::App& app, const SetupServices& services) {
  adopt_vault_dir(app, services);
  log_failure("migrate legacy recordings", services.migrate_legacy_recordings, app);
  log_failure("ensure vault", services.ensure_vault, app);
  run(services.remove_stale_temporaries, app);

  app.manage(std::make_shared<recording_state::RecordingState>());
  run(services.register_tray_meeting_manager, app);
  app.manage(std::make_shared<tray::FeaturedMeetingState>());

  if (auto tray = tray::create_tray(app, [&app](const std::string& id) { commands::handle_tray_menu_event(app, id); });
      !tray)
    return tray;
  run(services.sync_tray_meeting, app);
  run(services.register_update_manager, app);
  run(services.register_mic_monitor, app);
  run(services.sync_auto_record_at_start, app);
  run(services.register_notification_manager, app);
  run(services.sync_meeting_notifications_at_start, app);

  if (auto main = create_main_window(app); !main) return main;
  if (auto settings = create_settings_window(app); !settings) return settings;
  run(services.start_auto_update_checks, app);
  return ok();
}

void on_second_instance(host::App& app, const std::vector<std::string>&, const std::string&) {
  if (app.get_window("library")) (void)commands::open_library_window(app);
  else (void)commands::open_settings_window(app);
}

bool handle_command(host::App& app, host::Invocation& invocation, host::Reply& reply) {
  if (handle_test_command(app, invocation, reply)) return true;
  return commands::invoke_handler(app, invocation, reply);
}

SetupServices default_setup_services() {
  SetupServices s;
  // The recordings store (registered by register_application_services).
  s.set_configured_vault_dir = [](host::App& app, const std::string& path) {
    if (auto store = app.state<vault::RecordingStore>()) store->set_configured_vault_dir(path);
  };
  s.migrate_legacy_recordings = [](host::App& app) -> Status {
    auto store = app.state<vault::RecordingStore>();
    return store ? store->migrate_legacy_recordings() : ok();
  };
  s.ensure_vault = [](host::App& app) -> Status {
    auto store = app.state<vault::RecordingStore>();
    if (!store) return ok();
    if (auto vault = store->ensure_vault(); !vault) return fail(vault.error());
    return ok();
  };
  // Only files older than this process: a write of this run is never taken for litter.
  s.remove_stale_temporaries = [](host::App& app) {
    auto store = app.state<vault::RecordingStore>();
    if (!store) return;
    (void)vault::remove_stale_temporaries(*store, app.stores().folder(), process_start_time());
  };
  // The microphone monitor: registered, then brought up by a one-shot task.
  s.register_mic_monitor = [](host::App& app) { app.manage(commands::make_mic_monitor_manager(app)); };
  s.sync_auto_record_at_start = [](host::App& app) {
    auto manager = app.state<mic_monitor::MicMonitorManager>();
    if (!manager) return;
    app.runtime().spawn(
        [](host::App& app, std::shared_ptr<mic_monitor::MicMonitorManager> manager) -> boost::asio::awaitable<void> {
          mic_monitor::ensure_mic_monitor(*manager, app.runtime(), app.clock());
          co_return;
        }(app, manager),
        "sync_auto_record_at_start");
  };
  // The update preferences and the automatic checks (first 10 s after start, then 1800 s
  // after the end of each check, for the life of the process).
  s.register_update_manager = [](host::App& app) { update_manager::register_update_manager(app); };
  s.start_auto_update_checks = [](host::App& app) {
    app.runtime().spawn(update_manager::run_auto_update_checks(app), "run_auto_update_checks");
  };
  // The featured meeting of the tray (the tracker follows the back end and the sign-in).
  s.register_tray_meeting_manager = [](host::App& app) {
    const date::time_zone& zone = tray_meeting::local_time_zone();
    app.manage(std::make_shared<tray_meeting::TrayMeetingManager>([&app] { return commands::current_backend(app); }, zone));
    tray_meeting::register_featured_meeting_texts(app, zone);
  };
  s.sync_tray_meeting = [](host::App& app) { tray_meeting::sync_featured_meeting_tracker(app); };
  // The meeting-preparation channel and the prompts' slots.
  s.register_notification_manager = [](host::App& app) {
    auto options = meeting_notifications::default_channel_options();
    if (!options) {
      log_line("meeting-notifications: " + options.error());
      return;
    }
    app.manage(std::make_shared<meeting_notifications::NotificationManager>(std::move(*options), app.clock()));
    app.manage(std::make_shared<meeting_notifications::PendingMeetingPrep>());
    app.manage(std::make_shared<meeting_notifications::MeetingPromptDecision>());
  };
  s.sync_meeting_notifications_at_start = [](host::App& app) {
    app.runtime().spawn(sync_meeting_notifications_at_start(app), "sync_meeting_notifications_at_start");
  };
  return s;
}

}  // namespace vorn
