/*
 * Turns the id of a chosen menu item into its action. Quit is matched first, then the items shared
 * with the application menu, then the tray's own; an id that matches none falls through without
 * effect. Start flows, the library and update checks are spawned as tasks, while stop, pause and
 * resume act on the capture directly, tell the page by an event and rebuild the menu. The tasks
 * log a failed start themselves, since no caller is left to receive it.
 */
#include "src/ui_flows/tray_actions.h"

#include <fmt/format.h>

#include "src/core/log.h"
#include "src/core/runtime.h"
#include "src/host/ui_await.h"
#include "src/mic_capture/recording_capture.h"
#include "src/tray/tray.h"
#include "src/ui_flows/backend_choice.h"
#include "src/ui_flows/start_flows.h"
#include "src/ui_flows/windows.h"
#include "src/update_manager/check.h"

namespace vorn::ui_flows {

namespace {

constexpr const char* kQuitTitle = "Quit vorn";
constexpr const char* kQuitQuestion =
    "The recorder is still open and may not have saved its recording yet. Quit anyway and lose what it has not saved?";

}  // namespace

void quit_from_menu(host::App& app) {
  if (!app.get_window(kRecorderWindow.label)) {
    app.exit(0);
    return;
  }
  app.dialogs().confirm(kQuitTitle, kQuitQuestion, [&app](bool yes) {
    if (yes) app.exit(0);
  });
}

// A false tells the caller that the id is still unhandled, so it can go on to its own items. It
// says nothing about success: a settings window that fails to open is logged and still gives true.
bool handle_shared_menu_item(host::App& app, const Services& services, const std::string& id, const char* area) {
  if (id == tray::kStartRecording) {
    app.runtime().spawn(start_recording_from_menu(app, services), area);
  } else if (id == tray::kSettings) {
    log_open_failure("settings", open_settings_window(app));
  } else if (id == tray::kLibrary) {
    app.runtime().spawn(open_library_from_menu(app), area);
  } else {
    return false;
  }
  return true;
}

void handle_tray_menu_event(host::App& app, const Services& services, const std::string& id) {
  if (id == tray::kQuit) return quit_from_menu(app);
  if (handle_shared_menu_item(app, services, id, "tray")) return;
  if (id == tray::kCheckUpdates) return app.runtime().spawn(check_updates_from_menu(app, services), "tray");
  if (id == tray::kRecordFeatured) return app.runtime().spawn(record_featured_meeting(app, services), "tray");
  // The flags are recording, then paused: false, false is the idle menu, true, true the paused one
  // and true, false the running one.
  auto rebuild = [&services](bool recording, bool paused) {
    tray::rebuild_tray_menu(*services.tray, recording, paused);
  };
  // The capture is stopped, paused or resumed first, so that it holds whether the page is up or not.
  if (id == tray::kStopRecording) {
    services.recording_capture->stop();
    app.emit(kTrayStopEvent, nullptr);
    rebuild(false, false);
    return;
  }
  if (id == tray::kPauseRecording) {
    services.recording_capture->pause();
    rebuild(true, true);
    app.emit(kTrayPauseEvent, nullptr);
    return;
  }
  if (id == tray::kResumeRecording) {
    services.recording_capture->resume();
    rebuild(true, false);
    app.emit(kTrayResumeEvent, nullptr);
  }
}

// The local backend goes straight to a recording without a meeting; any other backend goes through
// the meeting picker first.
boost::asio::awaitable<void> start_recording_from_menu(host::App& app, const Services& services) {
  Status started;
  // (g++ 12 cannot compile co_await inside a conditional expression.)
  if (current_backend(app) == kLocalBackend)
    started = co_await start_recording_flow(app, services, std::nullopt, std::nullopt, std::nullopt);
  else
    started = co_await open_meeting_picker_flow(app, services, std::nullopt);
  if (!started) log_line(fmt::format("Failed to start recording flow: {}", started.error()));
}

boost::asio::awaitable<void> record_featured_meeting(host::App& app, const Services& services) {
  auto featured = services.featured->get();
  if (!featured) co_return;  // it went away since the menu was built
  Status started = co_await start_recording_flow(app, services, featured->id, std::nullopt, std::nullopt);
  if (!started) log_line(fmt::format("Failed to start featured meeting recording: {}", started.error()));
}

boost::asio::awaitable<void> open_library_from_menu(host::App& app) {
  // This runs as a task, so the window work has to hop to the UI thread.
  co_await host::on_ui(app, [&app] { log_open_failure("library", open_library_window(app)); });
}

boost::asio::awaitable<void> check_updates_from_menu(host::App& app, const Services& services) {
  // The copy in the coroutine's frame keeps the manager alive for as long as the check is awaited.
  SharedRef<update_manager::Manager> manager = services.updates;
  co_await update_manager::check_updates_from_menu(app, manager);
}

}  // namespace vorn::ui_flows
