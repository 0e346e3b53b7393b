#pragma once
// The step a clean quit takes first (a signal, the tray's or the menu's Quit, the end of the
// session): a recording that is open is stopped as the tray's "Stop Recording" stops it, and
// the quit waits, within a bound, until the recorder page has handed its audio over and the
// finalize has committed it (the local recording written, or the cloud copy buffered). The
// transcription and the notes that would follow are left to the next start, which marks them
// interrupted. Past the bound the recording's draft stays on disk and the next start keeps it.
// On a disk without room, what the drafts hold in memory is written out last, as far as it
// fits: the draft keeps what it can.
#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "src/host/app.h"
#include "src/services/services.h"
#include "src/ui_flows/recorder_drafts.h"

namespace vorn::ui_flows {

// Any thread of the runtime; completes at once when no recording is open.
boost::asio::awaitable<void> save_open_recording_before_quit(host::App& app, const Services& services,
                                                             std::chrono::milliseconds bound = kRecordingQuitBound);

}  // namespace vorn::ui_flows
