#include "src/commands/recording_state_commands.h"

#include "src/commands/windows.h"
#include "src/recording_state/recording_state.h"
#include "src/tray/tray.h"

namespace vorn::commands {

void set_tray_recording(host::App& app, bool is_recording, bool is_paused) {
  auto state = app.state<recording_state::RecordingState>();
  if (is_recording) {
    if (state) state->confirm_recording();
  } else {
    if (state) state->clear();
    app.emit(kRecordingStateEvent, false);
  }
  tray::rebuild_tray_menu(app, is_recording, is_paused);
}

std::optional<int64_t> get_active_recording_meeting_id(host::App& app) {
  auto state = app.state<recording_state::RecordingState>();
  return state ? state->active_meeting_id() : std::nullopt;
}

}  // namespace vorn::commands
