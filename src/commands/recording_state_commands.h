#pragma once
// The recorder page's commands for the recording state.
#include <optional>

#include "src/host/app.h"
#include "src/services/services.h"

namespace vorn::commands {

// The page reports capture running (true: confirmed, the record stays open) or ended
// (false: the record is cleared and every window hears "recording://state" false); the
// tray then offers pause/resume and stop, or the idle menu. Any thread.
void set_tray_recording(host::App& app, const Services& services, bool is_recording, bool is_paused);

// The meeting of the open recording, if any. Any thread.
std::optional<int64_t> get_active_recording_meeting_id(const Services& services);

}  // namespace vorn::commands
