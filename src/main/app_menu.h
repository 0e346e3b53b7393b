#pragma once
// The application menu: the menu bar that the program's windows show (the settings and
// recorder windows remove it). Built once at start-up and never changed.
#include <string>
#include <vector>

#include "src/host/app.h"
#include "src/services/services.h"

namespace vorn {

// "vorn", "File", "Edit", "View", "Window", with the three own items "settings",
// "start_recording" and "library"; every other entry is predefined.
std::vector<host::MenuItem> build_app_menu(host::App& app);

// The three own items: start a recording (a task), the settings window (at once), the
// library window (a task); any other id does nothing. UI thread; never waits.
void handle_app_menu_event(host::App& app, const Services& services, const std::string& id);

}  // namespace vorn
