#include "src/commands/recording_state_commands.h"

#include "src/commands/windows.h"
#include "src/recording_state/recording_state.h"
#include "src/tray/tray.h"

namespace vorn::commands {

void set_tray_recording(host::App& app, const Services& services, bool is_recording, bool is_paused) {
  const auto& state = services.recording;
  if (is_recording) {
    if (state) state->confirm_recording();
  } else {
    if (state) state->clear();
    app.emit(kRecordingStateEvent, false);
  }
  if (services.tray) tray::rebuild_tray_menu(*services.tray, is_recording, is_paused);
}

std::optional<int64_t> get_active_recording_meeting_id(const Services& services) {
  const auto& state = services.recording;
  return state ? state->active_meeting_id() : std::nullopt;
}

}  // namespace vorn::commands
