#pragma once
// The back end's own captures of the microphone and the system sound that the recorder page, once
// up, puts before its first block: begun at the click that opens the recorder and when its page is
// lost and loaded again, dropped when no page will take them.
#include "src/host/app.h"

namespace vorn::mic_capture {
class MicrophoneLeadIn;
}

namespace vorn::ui_flows {

// Begins the back end's captures of the microphone and of the system sound that the recorder
// page, once up, puts before its own (each unless its source is switched off; the system sound
// only beside the microphone): at the click that opens the recorder, and when its page is lost and
// loaded again.
void listen_before_recorder_page(host::App& app, mic_capture::MicrophoneLeadIn& microphone,
                                 mic_capture::MicrophoneLeadIn& system);
// Drops what both heard: the page that would have taken it is not coming.
void stop_listening_before_recorder_page(mic_capture::MicrophoneLeadIn& microphone,
                                         mic_capture::MicrophoneLeadIn& system);

}  // namespace vorn::ui_flows
