#pragma once
// The update check and what it shows: the events, the update window, the automatic loop
// and the tray's forced check.
//
// A check takes the Manager's check lock for its whole run, so checks follow each other in
// the order they asked. An unforced check first passes the gate (rules.h) and is otherwise
// silent; a forced one always asks the feed, reports a failure to the windows and opens the
// update window for every answer. Events go to every window and are sent before the window
// is opened. Every failure is one log line "[update_manager] check failed: {}".
//
// Threads: the coroutines run on the runtime; window work is handed to the UI thread and
// awaited. The App must outlive them; they keep the Manager they are given.
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "src/core/result.h"
#include "src/core/shared_ref.h"
#include "src/host/app.h"

namespace vorn::update_manager {

class Manager;

inline constexpr const char* kCheckingEvent = "update://checking";
inline constexpr const char* kNoneEvent = "update://none";
inline constexpr const char* kAvailableEvent = "update://available";
inline constexpr const char* kErrorEvent = "update://error";
inline constexpr const char* kProgressEvent = "update://download-progress";

// First automatic check after start, and the pause after the end of each check.
inline constexpr auto kFirstAutomaticCheck = std::chrono::seconds(10);
inline constexpr auto kAutomaticCheckPause = std::chrono::seconds(1800);

// Runs one check; never fails towards the caller (outcomes are events and the log).
boost::asio::awaitable<void> run_update_check(host::App& app, SharedRef<Manager> manager, bool force);

// Logs a failed check and sends "update://error" with the text, for an automatic check too:
// it had announced itself with "update://checking", and a view that heard that must learn
// that the check is over. The update window is not opened for a failure.
void report_check_error(host::App& app, const Status& outcome);

// The automatic checks: 10 s after start, then 1800 s after the end of each check, for
// ever, on the App's clock.
boost::asio::awaitable<void> run_auto_update_checks(host::App& app, SharedRef<Manager> manager);

// The tray's "Check for Updates…": one forced check.
boost::asio::awaitable<void> check_updates_from_menu(host::App& app, SharedRef<Manager> manager);

// The update window: label "update", route "/update", empty title, 450 x 600, fixed size,
// centred, not in the taskbar.
host::WindowOptions update_window_options();

// Brings an existing update window forward, or creates it; a window created while the
// known update of `manager` is mandatory refuses every close. Failures are dropped. UI thread.
void open_update_window(host::App& app, const Manager* manager);

// The close handler of a mandatory update's window: refuses the close and takes the focus.
void on_update_window_event(host::Window& window, host::WindowEvent& event);

}  // namespace vorn::update_manager
