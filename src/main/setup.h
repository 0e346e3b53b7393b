#pragma once
// The setup step: run once on the UI thread on the event loop's first turn. It adopts the
// user's vault folder, creates the tray icon, starts the background tasks, creates the
// hidden window `main` and shows the settings window. The program's services were built
// before the loop (build_services.h).
//
// The steps that other subsystems serve go through SetupSteps: the program's are
// default_setup_steps(); tests hand in their own, and a step left empty does nothing.
#include <functional>
#include <string>
#include <vector>

#include "src/core/result.h"
#include "src/host/app.h"
#include "src/services/services.h"

namespace vorn {

struct SetupSteps {
  // The store's start-up (vault::run_store_startup): the stored vault folder adopted, the
  // legacy recordings moved into it and its layout made; failures are logged, never fatal.
  std::function<void(host::App&)> start_store;
  // Completes the recordings' changes an earlier run was killed in and marks the jobs it
  // was running as interrupted (before the temporaries go: a cut-off change may need them).
  std::function<void(host::App&)> recover_interrupted_jobs;
  // Removes what atomic writes of an earlier run left when it was killed half-way, and the
  // empty recording folders such a run left.
  std::function<void(host::App&)> remove_stale_temporaries;
  // The featured-meeting sync (the routine of the command sync_tray_meeting).
  std::function<void(host::App&)> sync_tray_meeting;
  // The one-shot start-up task that brings up the microphone monitor.
  std::function<void(host::App&)> sync_auto_record_at_start;
  // The one-shot start-up task that starts or stops the notification channel.
  std::function<void(host::App&)> sync_meeting_notifications_at_start;
  // The automatic update loop (first check 10 s after start, then every 1800 s).
  std::function<void(host::App&)> start_auto_update_checks;
  // What a killed process was recording becomes recordings the library shows: a task of
  // its own, started once the windows are there, so that no draft holds up the start.
  std::function<void(host::App&)> recover_recording_drafts;
};

// The steps of the program's modules, over `services` (which must outlive them).
SetupSteps default_setup_steps(const Services& services);

// The setup step. The tray icon is the one of `services` (its menu and theme handlers serve
// from `services`, which must outlive the UI loop). Fails (and start-up is abandoned) when
// the tray icon, the window `main` or the settings window cannot be
// created; every other failure is one line on standard error. UI thread.
Status setup_app(host::App& app, const Services& services, const SetupSteps& steps);

// A later launch signalled this process: the library window comes forward when it exists,
// else the settings window. The launch's arguments are not used; opener errors are dropped.
// UI thread.
void on_second_instance(host::App& app, const std::vector<std::string>& args, const std::string& cwd);

// The program's command handler: the test commands of builds with test hooks, then the
// dispatcher's table over `services` (which must outlive the handler). UI thread.
host::App::CommandHandler program_command_handler(const Services& services);

}  // namespace vorn
