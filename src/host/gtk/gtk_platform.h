#pragma once
// The real desktop host: GTK 3 windows with one WebKitGTK web view each, the tray
// through Ayatana AppIndicator, notifications through the desktop's notification service
// over GIO's D-Bus, GTK dialogs and the GIO opener. No GTK header leaks out of this folder;
// this header only builds the host.
#include <memory>
#include <string>

#include "src/core/result.h"
#include "src/host/platform.h"

namespace vorn {
struct AppContext;
}

namespace vorn::host {

// Opens the X11 display (GDK's X11 backend only: positions and keep-above need it) and
// builds the desktop host. Call on the thread that will run the UI loop, before any
// other GTK use; that thread becomes the UI thread. GTK may take its own options out
// of argc/argv. `context` (its embedded pages and identity) must outlive the platform.
// Fails with "cannot open display: <name>" when no X display can be opened; the
// program then falls back to the headless host.
Result<std::unique_ptr<Platform>> make_gtk_platform(int& argc, char**& argv, const AppContext& context);

// A start that must not go on tells the user in a message dialog and waits until it is
// closed; without a display it does nothing (standard error carries the same text). Call
// before make_gtk_platform, on the thread that would run the UI loop.
void show_start_refusal(int& argc, char**& argv, const std::string& title, const std::string& text);

}  // namespace vorn::host
