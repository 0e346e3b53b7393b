#pragma once
// What the tray's items do. The handler runs on the UI thread and never waits: anything
// that may wait (the start flows, the library window from a task, update checks) is
// started as a task.
#include <string>

#include <boost/asio/awaitable.hpp>

#include "src/host/app.h"
#include "src/services/services.h"

namespace vorn::ui_flows {

inline constexpr const char* kTrayStopEvent = "tray://stop-recording";
inline constexpr const char* kTrayPauseEvent = "tray://pause-recording";
inline constexpr const char* kTrayResumeEvent = "tray://resume-recording";

// UI thread. Ids that name no action ("featured_time" among them) do nothing.
void handle_tray_menu_event(host::App& app, const Services& services, const std::string& id);

// The items the tray shares with the application menu ("start_recording", "settings",
// "library"): true when `id` is one of them, whose action then ran or started as a task
// named `area`. UI thread.
bool handle_shared_menu_item(host::App& app, const Services& services, const std::string& id, const char* area);

// "Quit": ends the process with exit code 0. While the recorder window still exists (its
// page may hold audio not yet saved) it first asks the user, and quits only on a yes.
// UI thread.
void quit_from_menu(host::App& app);

// Tasks started by the menus. Failures of the first two are one line on standard error.
boost::asio::awaitable<void> start_recording_from_menu(host::App& app, const Services& services);
boost::asio::awaitable<void> record_featured_meeting(host::App& app, const Services& services);
boost::asio::awaitable<void> open_library_from_menu(host::App& app);
boost::asio::awaitable<void> check_updates_from_menu(host::App& app, const Services& services);

}  // namespace vorn::ui_flows
