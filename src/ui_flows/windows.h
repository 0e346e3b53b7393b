#pragma once
// The application's windows: their options, the openers that create a window or bring an
// existing one forward, the model prompt and the window-event handlers.
//
// Every opener runs on the UI thread, as one closure, and returns its outcome. Tasks await
// it through host::on_ui; nothing holds a lock across that wait. Closures run one at a
// time on the UI thread, so two concurrent openings of one window build it once and the
// second brings it forward.
#include <optional>
#include <string>
#include <string_view>

#include "config/windows.h"
#include "src/core/result.h"
#include "src/host/app.h"
#include "src/services/services.h"

namespace vorn::mic_capture {
class RecordingCapture;
}

namespace vorn::ui_flows {

inline constexpr const char* kRecordingStateEvent = "recording://state";
inline constexpr const char* kRecordingStartedEvent = "recording://started";
inline constexpr const char* kShowModelPromptEvent = "tray://show-model-prompt";

// The window options of each window of the program (routes are the part after "#").
host::WindowOptions main_window_options();
host::WindowOptions settings_window_options(bool visible);
host::WindowOptions library_window_options();
host::WindowOptions meeting_picker_window_options(std::optional<int64_t> default_meeting_id);
host::WindowOptions onboarding_window_options();
host::WindowOptions recorder_window_options(std::string route);

// The recorder window's route: "/waveform" with, in this order and only when they apply,
// meetingId={id}, localAppendId={percent-encoded id}, forceNew=1, auto=1, pillHidden=1.
// An append id that is not a valid recording id fails with "invalid recording id: {}".
Result<std::string> recorder_route(std::optional<int64_t> meeting_id, const std::optional<std::string>& local_append_id,
                                   bool force_new, bool auto_started, bool show_pill);

// UI thread, each of them.
Status open_settings_window(host::App& app);
Status open_library_window(host::App& app);
Status open_meeting_picker_window(host::App& app, std::optional<int64_t> default_meeting_id);
Status open_onboarding_window(host::App& app);
// Opens the recorder window, where a recording begins in the back end: closes the meeting
// picker, places the pill (when shown), marks RecordingState, sends "recording://state"
// true, sets the recording menu, starts the pill watcher and sends "recording://started".
// An existing recorder window is only focused, unless its recording is over and saved and
// only its transcription runs: then it is destroyed (the finalize goes on) and the new one
// opens.
Status open_recorder_window(host::App& app, const Services& services, std::optional<int64_t> meeting_id,
                            const std::optional<std::string>& local_append_id, bool force_new, bool auto_started);
// Brings the settings window forward, then sends "tray://show-model-prompt"; a failure to
// open the window is logged.
void show_model_prompt(host::App& app);

// For an opening nothing waits on (a menu item, a second launch, a prompt of the back end):
// a failure is one line on standard error, "failed to open the {what} window: {error}".
void log_open_failure(std::string_view what, const Status& opened);

// Window-event handlers (UI thread). The settings window hides instead of closing; the
// recorder window's end clears the recording state and then sends "recording://state"
// false; the hidden main window reports theme changes to the tray icon.
void on_settings_window_event(host::Window& window, host::WindowEvent& event);
// `capture`: the id of the recording capture begun for the window, which its going lets go (a
// capture begun for the next recording while it saved goes on).
void on_recorder_window_event(host::App& app, const Services& services, host::WindowEvent& event,
                              std::optional<uint64_t> capture = std::nullopt);
void on_main_window_event(const Services& services, host::WindowEvent& event);

}  // namespace vorn::ui_flows
