#pragma once
// The step a clean quit takes first (a signal, the tray's or the menu's Quit, the end of the
// session): a recording that is open is stopped as the tray's "Stop Recording" stops it, and
// the quit waits, within a bound, until the recorder page has handed its audio over and the
// finalize has committed it (the local recording written, or the cloud copy buffered). The
// transcription and the notes that would follow are left to the next start, which marks them
// interrupted. Past the bound the recording's draft stays on disk and the next start keeps it.
#include <chrono>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "src/core/shared_ref.h"
#include "src/host/app.h"
#include "src/services/services.h"

namespace vorn::ui_flows {

inline constexpr std::chrono::milliseconds kRecordingQuitBound{10'000};

// How a wait for the recorder's drafts ended.
enum class DraftWait { kSettled, kGivenUp, kTimedOut };

// Looks, every 50 ms of the App's clock, whether `settled` holds (the finalize committed what
// the page handed over), while `waiting` holds and until `bound` has passed.
boost::asio::awaitable<DraftWait> wait_for_drafts(host::App& app, std::function<bool()> settled,
                                                  std::function<bool()> waiting, std::chrono::milliseconds bound);

// Any thread of the runtime; completes at once when no recording is open.
boost::asio::awaitable<void> save_open_recording_before_quit(host::App& app, const Services& services,
                                                             std::chrono::milliseconds bound = kRecordingQuitBound);

// The recorder's page ended without its finalize (its web process ended, its tab closed, its
// window went): what it handed over is kept at once, as the next start would keep it, on a
// blocking worker. Any thread.
void keep_drafts_of_ended_recorder(host::App& app, const SharedRef<vault::RecordingStore>& store);

// The system-audio capture that page started, stopped on a blocking worker (its stop waits for
// a start that holds the slot), so that a page in its place is not refused its own. Any thread.
void release_capture_of_ended_recorder(host::App& app, const SharedRef<system_audio::SystemAudioCapture>& capture);

}  // namespace vorn::ui_flows
