#pragma once
// The setup step: run once on the UI thread on the event loop's first turn. It adopts the
// user's vault folder, registers the shared states, creates the tray icon, starts the
// background tasks, creates the hidden window `main` and shows the settings window.
//
// The steps that other subsystems serve go through SetupServices: each is empty until its
// module is part of the program (the step then does nothing), and tests hand in their own.
#include <functional>
#include <string>
#include <vector>

#include "src/core/result.h"
#include "src/host/app.h"

namespace vorn {

struct SetupServices {
  // The stored vault folder becomes the one in force (only called with a non-empty text).
  std::function<void(host::App&, const std::string& path)> set_configured_vault_dir;
  std::function<Status(host::App&)> migrate_legacy_recordings;
  std::function<Status(host::App&)> ensure_vault;
  // Removes what atomic writes of an earlier run left when it was killed half-way.
  std::function<void(host::App&)> remove_stale_temporaries;
  // Registers TrayMeetingManager (after RecordingState, before FeaturedMeetingState).
  std::function<void(host::App&)> register_tray_meeting_manager;
  // The featured-meeting sync (the routine of the command sync_tray_meeting).
  std::function<void(host::App&)> sync_tray_meeting;
  // Reads the update preferences and registers the update Manager.
  std::function<void(host::App&)> register_update_manager;
  // Registers MicMonitorManager.
  std::function<void(host::App&)> register_mic_monitor;
  // The one-shot start-up task that brings up the microphone monitor.
  std::function<void(host::App&)> sync_auto_record_at_start;
  // Registers NotificationManager.
  std::function<void(host::App&)> register_notification_manager;
  // The one-shot start-up task that starts or stops the notification channel.
  std::function<void(host::App&)> sync_meeting_notifications_at_start;
  // The automatic update loop (first check 10 s after start, then every 1800 s).
  std::function<void(host::App&)> start_auto_update_checks;
};

// The services of the modules that are part of this program.
SetupServices default_setup_services();

// The setup step. Fails (and start-up is abandoned) when the tray icon, the window `main`
// or the settings window cannot be created; every other failure is one line on standard
// error. UI thread.
Status setup_app(host::App& app, const SetupServices& services);

// A later launch signalled this process: the library window comes forward when it exists,
// else the settings window. The launch's arguments are not used; opener errors are dropped.
// UI thread.
void on_second_instance(host::App& app, const std::vector<std::string>& args, const std::string& cwd);

// The program's command handler: the test commands of builds with test hooks, then the
// dispatcher's table. UI thread.
bool handle_command(host::App& app, host::Invocation& invocation, host::Reply& reply);

}  // namespace vorn
