#pragma once
// The PulseAudio implementation of the audio interfaces; it works against PulseAudio
// and against PipeWire's Pulse server. The server is found the usual way
// ($PULSE_SERVER, then the user's runtime folder); no server is ever spawned.
#include <memory>
#include <string>

#include "src/audio/capture_sessions.h"
#include "src/audio/loopback_source.h"
#include "src/audio/microphone_source.h"

namespace vorn::audio {

// `client_name` is the application name the server shows for our connections.
std::shared_ptr<LoopbackSource> make_pulse_loopback_source(std::string client_name);
std::shared_ptr<MicrophoneSource> make_pulse_microphone_source(std::string client_name);
// Keeps one connection open between calls and reconnects after a failure.
std::shared_ptr<CaptureSessions> make_pulse_capture_sessions(std::string client_name);

}  // namespace vorn::audio
