#pragma once
// The application context's process-wide objects that the commands serve from, registered
// in the App as shared state by start-up (and by tests that need them):
//   vault::RecordingStore             the vault folder, record and append locks
//   transcribe::Transcriber           the local finalize, retry and notes jobs
//   model_download::ModelDownloads    the two model downloads and their busy flags
//   system_audio::SystemAudioCapture  the capture slot of system audio
//   cloud::CloudService               the cloud client and the session store
// MicMonitorManager is registered by the setup step itself (make_mic_monitor_manager).
#include <memory>

#include "src/core/result.h"
#include "src/host/app.h"

namespace vorn::mic_monitor {
class MicMonitorManager;
}

namespace vorn::commands {

// Registers the objects above, built over the process environment and the desktop's sound
// server (not contacted until first used). Fails only when a test-hook override of the
// cloud addresses is refused. UI thread, before the setup step.
Status register_application_services(host::App& app);

// The microphone monitor's state, reading the recording state and the settings of `app`.
// Its meeting-start action is the meeting-start prompt.
std::shared_ptr<mic_monitor::MicMonitorManager> make_mic_monitor_manager(host::App& app);

}  // namespace vorn::commands
