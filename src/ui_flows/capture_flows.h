#pragma once
// The recording's capture as the user interface drives it: begun at the click that opens the
// recorder (each source unless its switch is off), its sound fed to the recorder window, and what
// the user is told when the sound server goes away or the capture cannot begin.
#include <chrono>
#include <string>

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

// The title a recording gets until it has one of its own, "Wed May 1 @ 10:05AM" in local time
// ("@ 2PM" on the hour), as the recorder's page names it.
std::string default_recording_title(std::chrono::system_clock::time_point start);

// The recorder's page never came up (a quit while it loaded, or a page that did not come up after
// the next recording began): what the capture (the one held, or the one named `capture`) heard is
// kept as the page would have kept it, a draft of the recording (its MP3 as the page encodes it)
// that a recovery turns into a recording, for `backend` (the one chosen). Nothing when the capture
// holds no sound. Blocking: a worker of the blocking pool. Failure: the encoder's or the draft's.
Status keep_sound_no_page_took(const Services& services, const std::string& backend,
                               std::optional<uint64_t> capture = std::nullopt);

}  // namespace vorn::ui_flows
