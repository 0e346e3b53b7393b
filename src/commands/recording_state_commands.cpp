#include "src/commands/recording_state_commands.h"

#include "src/mic_capture/recording_capture.h"
#include "src/recording_state/recording_state.h"
#include "src/tray/tray.h"
#include "src/ui_flows/windows.h"

namespace vorn::commands {

void set_tray_recording(host::App& app, const Services& services, bool is_recording, bool is_paused) {
  if (is_recording) {
    services.recording->confirm_recording();
    // The pill's own pause and resume: the capture is where they take effect.
    if (is_paused) {
      services.recording_capture->pause();
    } else {
      services.recording_capture->resume();
    }
  } else {
    // The last recording's page, saving, while the next one's capture runs already: the tray and
    // the state are that one's.
    if (services.recording->successor_pending()) return;
    services.recording->clear();
    app.emit(ui_flows::kRecordingStateEvent, false);
  }
  tray::rebuild_tray_menu(*services.tray, is_recording, is_paused);
}

std::optional<int64_t> get_active_recording_meeting_id(const Services& services) {
  return services.recording->active_meeting_id();
}

}  // namespace vorn::commands
