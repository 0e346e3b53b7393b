#pragma once
// The recording's capture as the user interface drives it: begun at the click that opens the
// recorder (each source unless its switch is off), its sound fed to the recorder window, and what
// the user is told when the sound server goes away or the capture cannot begin.
#include "src/host/app.h"
#include "src/mic_capture/recording_capture.h"
#include "src/services/services.h"

namespace vorn::ui_flows {

inline constexpr const char* kCaptureAudioEvent = "recording-capture://audio";
inline constexpr const char* kCaptureServerEvent = "recording-capture://sound-server";

// The sources a recording takes by the settings: the microphone and the system sound, each unless
// its switch is off.
mic_capture::Sources wanted_sources(host::App& app);
// Begins the capture of the wanted sources now. Any thread.
void begin_recording_capture(host::App& app, const Services& services);
// Sets the capture's listener: its sound goes to the recorder window, the sound server's changes
// to the pill and, once it is back or the recording ended, one desktop notification; a capture
// that could not begin is said in a notification. Once, at start.
void connect_recording_capture(host::App& app, const Services& services);

}  // namespace vorn::ui_flows
