#pragma once
// The recorder pill: the recorder window `waveform` shown as a small floating pill at the
// right edge of the primary monitor. It steps aside while the library window is open and
// not minimized (the library shows the running recording itself); one watcher task per
// recorder window keeps that in line and tells the recorder page through
// "recorder://pill-visible".
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "config/windows.h"
#include "src/host/app.h"

namespace vorn::recording_state {
class RecordingState;
}

namespace vorn::recorder_pill {

inline constexpr double kPillWidth = kRecorderWindow.width;    // logical pixels
inline constexpr double kPillHeight = kRecorderWindow.height;  // logical pixels
inline constexpr double kPillMargin = 16;                      // from the monitor's right edge, logical pixels
inline constexpr const char* kPillVisibleEvent = "recorder://pill-visible";

using host::PhysicalPoint;

// Where the pill goes on `monitor`, in physical pixels: its full rectangle (not the work
// area), the pill scaled by the monitor's factor and rounded half away from zero,
// saturated to 32 bits (NaN gives 0), vertically centred with truncating division.
PhysicalPoint pill_position(const host::Monitor& monitor);

// True when the window `library` does not exist or is minimized (a failed query counts as
// not minimized). UI thread.
bool pill_should_show(host::App& app);

// Moves the window to its place on the primary monitor; every failure is ignored. UI thread.
void place_recorder_pill(host::App& app, host::Window& window);

// One check of the watcher (UI thread): false once the window `waveform` is gone. Sends
// "recorder://pill-visible" to that window when the wanted visibility changed since
// `last_sent`, and shows (placed) or hides the window; it is never hidden before the page
// has confirmed in `recording` that capture runs (never without a recording state).
bool check_recorder_pill(host::App& app, const recording_state::RecordingState* recording, bool& last_sent);

// Starts the watcher for the recorder window just opened: remembers pill_should_show as
// the value last sent and checks every 200 ms of the application's clock until the window
// is gone. Does not wait. UI thread.
void spawn_pill_watcher(host::App& app, std::shared_ptr<const recording_state::RecordingState> recording);

// The watcher loop (a runtime task); its window work runs on the UI thread.
boost::asio::awaitable<void> watch_recorder_pill(host::App& app,
                                                 std::shared_ptr<const recording_state::RecordingState> recording,
                                                 bool last_sent);

}  // namespace vorn::recorder_pill
